// Command devstack is a development stand-in for the central Controller and
// the Gateway: an HTTPS JSON API and a TLS tunnel endpoint sharing one
// throw-away CA, driven entirely by flags so that tests can start them on free
// loopback ports and inject failures.
package main

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"
)

// errReported means the error has already been shown to the user.
var errReported = errors.New("bad flags")

type options struct {
	listen      string
	stateDir    string
	caDir       string
	token       string
	identity    string
	gatewayAddr string
	// -gateway-addr was given (even empty): it overrides the Gateway's own address.
	gatewayAddrSet bool
	gatewayListen  string
	gatewayRefuse  string
	relayTo        string
	enrollMode     string
	// The file whose appearance releases a held (-enroll-mode slow) answer.
	enrollRelease string
	devices       deviceList
	// Where the Gateway relays a ticket's stream, by device id.
	deviceSSH assignments
	// Host keys pinned from the start, by device id.
	pins       assignments
	ticketMode string
}

func parseFlags(args []string) (*options, error) {
	o := &options{
		deviceSSH: assignments{check: checkHostPort},
		pins:      assignments{check: checkAuthorizedKey},
	}
	fs := flag.NewFlagSet("devstack", flag.ContinueOnError)
	fs.StringVar(&o.listen, "listen", "127.0.0.1:0", "host:port of the Controller's HTTPS listener")
	fs.StringVar(&o.stateDir, "state-dir", "", "directory for the CA files (ca.crt, ca.key, user_ca, user_ca.pub) and the logs (required)")
	fs.StringVar(&o.caDir, "ca-dir", "", "reuse ca.crt and ca.key from this directory instead of making a new CA")
	fs.StringVar(&o.token, "token", "", "the one accepted bearer token (required)")
	fs.StringVar(&o.identity, "identity", "", "identity id the token belongs to (required)")
	fs.StringVar(&o.gatewayAddr, "gateway-addr", "", "host:port told to enrolled agents instead of the Gateway's own (may be empty)")
	fs.StringVar(&o.gatewayListen, "gateway-listen", "127.0.0.1:0", "host:port of the Gateway's TLS listener")
	fs.StringVar(&o.gatewayRefuse, "gateway-refuse", "", "refuse every terminal stream with this reason")
	fs.StringVar(&o.relayTo, "relay-to", "", "host:port that the Gateway relays accepted terminal streams to")
	fs.StringVar(&o.enrollMode, "enroll-mode", "", "enroll failure injection: "+strings.Join(enrollModes[1:], ", "))
	fs.StringVar(&o.enrollRelease, "enroll-release", "", "with -enroll-mode slow: hold the answer until this file exists (at most a minute)")
	fs.Var(&o.devices, "device", "id,name,os,observed_status,ssh_enabled,rdp_enabled (repeatable)")
	fs.Var(&o.deviceSSH, "device-ssh", "id=host:port: relay this device's sessions there instead of to -relay-to (repeatable)")
	fs.Var(&o.pins, "pin", "id=<authorized key text>: the device's pinned SSH host key from the start (repeatable)")
	fs.StringVar(&o.ticketMode, "ticket-mode", "", "session failure injection: "+strings.Join(ticketModes[1:], ", "))
	if err := fs.Parse(args); err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return nil, err
		}
		return nil, errReported // the flag package has printed it with the usage
	}
	fs.Visit(func(f *flag.Flag) { o.gatewayAddrSet = o.gatewayAddrSet || f.Name == "gateway-addr" })
	switch {
	case fs.NArg() > 0:
		return nil, fmt.Errorf("unexpected argument %q", fs.Arg(0))
	case o.stateDir == "":
		return nil, errors.New("-state-dir is required")
	case o.token == "":
		return nil, errors.New("-token is required")
	case o.identity == "":
		return nil, errors.New("-identity is required")
	case !oneOf(o.enrollMode, enrollModes):
		return nil, fmt.Errorf("unknown -enroll-mode %q", o.enrollMode)
	case !oneOf(o.ticketMode, ticketModes):
		return nil, fmt.Errorf("unknown -ticket-mode %q", o.ticketMode)
	}
	return o, nil
}

func main() {
	o, err := parseFlags(os.Args[1:])
	if errors.Is(err, flag.ErrHelp) {
		os.Exit(0)
	}
	if err != nil {
		if err != errReported {
			fmt.Fprintln(os.Stderr, "devstack:", err)
		}
		os.Exit(2)
	}
	if err := run(o); err != nil {
		fmt.Fprintln(os.Stderr, "devstack:", err)
		os.Exit(1)
	}
}

func run(o *options) error {
	if err := os.MkdirAll(o.stateDir, 0o700); err != nil {
		return err
	}
	ca, err := setupCA(o, "CA", loadDevCA, newDevCA)
	if err != nil {
		return err
	}
	userCA, err := setupCA(o, "user CA", loadOrNewUserCA, newUserCA)
	if err != nil {
		return err
	}
	serverCert, err := ca.issueServerCert([]string{"127.0.0.1", "::1", "localhost"})
	if err != nil {
		return err
	}
	reqLog, err := openRequestLog(filepath.Join(o.stateDir, "requests.log"))
	if err != nil {
		return err
	}
	defer reqLog.Close()
	gatewayLog, err := openLineLog(filepath.Join(o.stateDir, "gateway.log"))
	if err != nil {
		return err
	}
	defer gatewayLog.Close()
	hostKeyLog, err := openLineLog(filepath.Join(o.stateDir, "hostkeys.log"))
	if err != nil {
		return err
	}
	defer hostKeyLog.Close()

	ln, err := net.Listen("tcp", o.listen)
	if err != nil {
		return err
	}
	gatewayLn, err := net.Listen("tcp", o.gatewayListen)
	if err != nil {
		ln.Close()
		return err
	}
	gatewayAddr := displayAddr(gatewayLn.Addr())
	if o.gatewayAddrSet {
		gatewayAddr = o.gatewayAddr
	}
	tickets := newTicketStore(time.Now)
	ctrl := &controller{
		ca:            ca,
		token:         o.token,
		identity:      o.identity,
		gatewayAddr:   gatewayAddr,
		devices:       o.devices,
		enrollMode:    o.enrollMode,
		enrollRelease: o.enrollRelease,
		userCA:        userCA,
		tickets:       tickets,
		pins:          newHostKeyPins(o.pins.byID),
		hostKeyLog:    hostKeyLog,
		deviceSSH:     o.deviceSSH.byID,
		ticketMode:    o.ticketMode,
	}
	srv := &http.Server{
		Handler:           reqLog.wrap(ctrl),
		TLSConfig:         &tls.Config{Certificates: []tls.Certificate{serverCert}, MinVersion: tls.VersionTLS12},
		ReadHeaderTimeout: 10 * time.Second,
		ErrorLog:          log.New(os.Stderr, "devstack: ", 0),
	}
	gw := newGateway(gatewayLn, ca, serverCert, gatewayLog, streamPolicy{
		refuse:    o.gatewayRefuse,
		tickets:   tickets,
		deviceSSH: o.deviceSSH.byID,
		relayTo:   o.relayTo,
	})
	// Tests read the ports from these lines; stdout is unbuffered in Go.
	fmt.Printf("controller https://%s\n", displayAddr(ln.Addr()))
	fmt.Printf("gateway %s\n", displayAddr(gatewayLn.Addr()))

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	serveErr := make(chan error, 2)
	go func() { serveErr <- srv.ServeTLS(ln, "", "") }()
	go func() { serveErr <- gw.serve() }()
	defer gw.close()

	select {
	case err := <-serveErr:
		return err
	case <-ctx.Done():
	}
	// Tunnels first: an HTTP client still connected must not keep them up.
	gw.close()
	shutdownCtx, cancel := context.WithTimeout(context.Background(), time.Second)
	defer cancel()
	if err := srv.Shutdown(shutdownCtx); err != nil {
		srv.Close() // a client still holds a connection open; don't wait for it
	}
	return nil
}

// setupCA makes a new CA or loads the one in -ca-dir, and writes it into
// the state directory either way so clients (and sshd, for the user CA)
// always find it there.
func setupCA[CA interface{ writeFiles(dir string) error }](
	o *options, what string, load func(dir string) (CA, error), fresh func() (CA, error)) (CA, error) {
	var ca CA
	var err error
	if o.caDir != "" {
		ca, err = load(o.caDir)
	} else {
		ca, err = fresh()
	}
	if err != nil {
		return ca, err
	}
	if err := ca.writeFiles(o.stateDir); err != nil {
		return ca, fmt.Errorf("write %s files: %w", what, err)
	}
	return ca, nil
}

// checkHostPort accepts a "host:port" to dial.
func checkHostPort(addr string) error {
	_, port, err := net.SplitHostPort(addr)
	if err == nil && port == "" {
		err = errors.New("missing port")
	}
	return err
}

// displayAddr turns a wildcard listener address into one a client can dial;
// the server certificate covers 127.0.0.1 and ::1.
func displayAddr(a net.Addr) string {
	tcp, ok := a.(*net.TCPAddr)
	if !ok {
		return a.String()
	}
	host := tcp.IP.String()
	if tcp.IP.IsUnspecified() {
		host = "127.0.0.1"
	}
	return net.JoinHostPort(host, fmt.Sprint(tcp.Port))
}

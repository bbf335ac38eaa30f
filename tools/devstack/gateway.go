package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// A client that connects and never finishes the TLS handshake is dropped after this.
const handshakeTimeout = 10 * time.Second

// relayDialTimeout bounds the connection to the relay target of a terminal stream.
const relayDialTimeout = 5 * time.Second

// The refusal of a terminal stream whose ticket the Controller never issued,
// or that was used or has expired.
const invalidTicket = "invalid or expired ticket"

// streamPolicy decides which terminal streams the Gateway accepts and where it relays them.
type streamPolicy struct {
	// When set, every terminal stream is refused with this reason.
	refuse string
	// The tickets the Controller issued; each admits one stream.
	tickets *ticketStore
	// host:port of each device's sshd.
	deviceSSH map[string]string
	// host:port for devices without an entry in deviceSSH.
	relayTo string
}

// gateway is the development Gateway: a TLS listener that requires an agent
// certificate from the dev CA, a yamux server on each connection, and a record
// in gateway.log of what the agent does. Tickets are never recorded: they are
// credentials.
type gateway struct {
	tlsConfig *tls.Config
	events    *lineLog
	policy    streamPolicy

	listener net.Listener

	mu     sync.Mutex
	conns  map[net.Conn]struct{}
	closed bool
}

func newGateway(ln net.Listener, ca *devCA, serverCert tls.Certificate, events *lineLog, policy streamPolicy) *gateway {
	roots := x509.NewCertPool()
	roots.AddCert(ca.cert)
	return &gateway{
		tlsConfig: &tls.Config{
			Certificates: []tls.Certificate{serverCert},
			ClientAuth:   tls.RequireAndVerifyClientCert,
			ClientCAs:    roots,
			MinVersion:   tls.VersionTLS12,
		},
		events:   events,
		policy:   policy,
		listener: ln,
		conns:    map[net.Conn]struct{}{},
	}
}

// serve accepts agents until close is called.
func (g *gateway) serve() error {
	for {
		conn, err := g.listener.Accept()
		if err != nil {
			if g.isClosed() {
				return nil
			}
			return err
		}
		if !g.track(conn) {
			conn.Close()
			continue
		}
		go g.handleConn(conn)
	}
}

// close stops the listener and ends every connection, and with them their sessions.
func (g *gateway) close() {
	g.mu.Lock()
	defer g.mu.Unlock()
	g.closed = true
	g.listener.Close()
	for c := range g.conns {
		c.Close()
	}
}

func (g *gateway) isClosed() bool {
	g.mu.Lock()
	defer g.mu.Unlock()
	return g.closed
}

// track registers a new connection; false once the gateway is closed.
func (g *gateway) track(c net.Conn) bool {
	g.mu.Lock()
	defer g.mu.Unlock()
	if g.closed {
		return false
	}
	g.conns[c] = struct{}{}
	return true
}

func (g *gateway) untrack(c net.Conn) {
	g.mu.Lock()
	defer g.mu.Unlock()
	delete(g.conns, c)
}

func (g *gateway) handleConn(raw net.Conn) {
	defer g.untrack(raw)
	defer raw.Close()
	conn := tls.Server(raw, g.tlsConfig)
	raw.SetDeadline(time.Now().Add(handshakeTimeout))
	if err := conn.Handshake(); err != nil {
		g.events.printf("reject %v", err)
		return
	}
	raw.SetDeadline(time.Time{})
	cn := conn.ConnectionState().PeerCertificates[0].Subject.CommonName
	session, err := yamux.Server(conn, yamux.DefaultConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, "devstack: gateway: yamux:", err)
		return
	}
	g.events.printf("connect %s", cn)
	var streams sync.WaitGroup
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			break
		}
		streams.Add(1)
		go func() {
			defer streams.Done()
			g.handleStream(stream)
		}()
	}
	session.Close()
	// Every line of this session is written before its disconnect line.
	streams.Wait()
	g.events.printf("disconnect %s", cn)
}

// handleStream tells the control stream from a terminal stream by the first frame.
func (g *gateway) handleStream(stream *yamux.Stream) {
	defer stream.Close()
	first, err := readFrame(stream)
	if err != nil {
		reportStreamError(stream, err)
		return
	}
	var members map[string]json.RawMessage
	if err := json.Unmarshal(first, &members); err != nil {
		reportStreamError(stream, fmt.Errorf("first frame: %w", err))
		return
	}
	if _, ok := members["type"]; ok {
		g.recordControl(stream, first)
		return
	}
	if raw, ok := members["ticket"]; ok {
		var ticket string
		// A ticket that is not a string is refused like an unknown one.
		_ = json.Unmarshal(raw, &ticket)
		g.answerTerminal(stream, ticket)
		return
	}
	reportStreamError(stream, errors.New("first frame is neither a control message nor a session header"))
}

// recordControl records every frame of the control stream, starting with first, until it ends.
func (g *gateway) recordControl(stream *yamux.Stream, first []byte) {
	for body := first; ; {
		g.events.printf("control %s", body)
		var err error
		if body, err = readFrame(stream); err != nil {
			reportStreamError(stream, err)
			return
		}
	}
}

// answerTerminal answers the header and, when it accepts the stream, relays it.
func (g *gateway) answerTerminal(stream *yamux.Stream, ticket string) {
	target, reason := g.admit(ticket)
	if target == nil {
		// Recorded before the answer, so the line is there once the agent has it.
		g.events.printf("header refused %s", reason)
		if err := writeHeaderAck(stream, headerAck{Reason: reason}); err != nil {
			reportStreamError(stream, err)
		}
		return
	}
	defer target.Close()
	g.events.printf("header ok")
	if err := writeHeaderAck(stream, headerAck{OK: true}); err != nil {
		reportStreamError(stream, err)
		return
	}
	relay(stream, target)
}

// admit uses up the ticket and connects to its device, or says why the stream is refused.
func (g *gateway) admit(ticket string) (*net.TCPConn, string) {
	p := g.policy
	if p.refuse != "" {
		return nil, p.refuse
	}
	deviceID, ok := p.tickets.redeem(ticket)
	if !ok {
		return nil, invalidTicket
	}
	addr, ok := p.deviceSSH[deviceID]
	if !ok {
		addr = p.relayTo
	}
	if addr == "" {
		return nil, "no relay target"
	}
	conn, err := net.DialTimeout("tcp", addr, relayDialTimeout)
	if err != nil {
		return nil, "relay: " + err.Error()
	}
	return conn.(*net.TCPConn), ""
}

// relay copies bytes both ways, passing the end of each direction on as a
// half-close, until both have ended. A failed copy (a target that resets the
// connection, say) or the end of the session drops the target and closes the
// stream, so the agent learns of it even while it waits for the target. This yamux version
// reads nothing more on a stream closed on its own side, so the end of the
// target's output ends the relay.
func relay(stream *yamux.Stream, target *net.TCPConn) {
	done := make(chan struct{})
	defer close(done)
	go func() {
		select {
		case <-stream.Session().CloseChan():
			target.Close()
		case <-done:
		}
	}()
	var copies sync.WaitGroup
	pipe := func(dst io.Writer, src io.Reader, endOfInput func() error) {
		defer copies.Done()
		if _, err := io.Copy(dst, src); err != nil {
			target.Close()
			stream.Close()
			return
		}
		endOfInput()
	}
	copies.Add(2)
	go pipe(target, stream, target.CloseWrite)
	go pipe(stream, target, stream.Close)
	copies.Wait()
}

// reportStreamError tells people on stderr why a stream was dropped; a stream
// that simply ended is not worth a line.
func reportStreamError(stream *yamux.Stream, err error) {
	if !errors.Is(err, io.EOF) {
		fmt.Fprintf(os.Stderr, "devstack: gateway: stream %d: %v\n", stream.StreamID(), err)
	}
}

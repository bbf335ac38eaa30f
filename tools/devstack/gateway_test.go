package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"io"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
	"time"

	"github.com/hashicorp/yamux"
)

// Generous: these deadlines only bound a wait for an event, on a busy machine.
const eventDeadline = 30 * time.Second

const agentCN = "user:alice"

type testGateway struct {
	ca      *devCA
	addr    string
	logPath string
	gw      *gateway
}

// startGateway serves a gateway with a fresh CA on a loopback port until the test ends.
func startGateway(t *testing.T, refuse, relayTo string) *testGateway {
	t.Helper()
	ca, err := newDevCA()
	if err != nil {
		t.Fatal(err)
	}
	serverCert, err := ca.issueServerCert([]string{"127.0.0.1"})
	if err != nil {
		t.Fatal(err)
	}
	logPath := filepath.Join(t.TempDir(), "gateway.log")
	events, err := openLineLog(logPath)
	if err != nil {
		t.Fatal(err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	gw := newGateway(ln, ca, serverCert, events, refuse, relayTo)
	served := make(chan error, 1)
	go func() { served <- gw.serve() }()
	t.Cleanup(func() {
		gw.close()
		if err := <-served; err != nil {
			t.Errorf("serve: %v", err)
		}
		events.Close()
	})
	return &testGateway{ca: ca, addr: ln.Addr().String(), logPath: logPath, gw: gw}
}

// agentCert issues a client certificate from ca the way enrollment does.
func agentCert(t *testing.T, ca *devCA) tls.Certificate {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	certPEM, err := ca.signClientCert(&x509.CertificateRequest{
		Subject: pkix.Name{CommonName: agentCN}, PublicKey: key.Public()})
	if err != nil {
		t.Fatal(err)
	}
	block, _ := pem.Decode(certPEM)
	return tls.Certificate{Certificate: [][]byte{block.Bytes}, PrivateKey: key}
}

// dialTLS connects to the gateway, trusting its CA and presenting certs.
func dialTLS(t *testing.T, g *testGateway, certs []tls.Certificate) *tls.Conn {
	t.Helper()
	roots := x509.NewCertPool()
	roots.AddCert(g.ca.cert)
	conn, err := tls.Dial("tcp", g.addr, &tls.Config{RootCAs: roots, Certificates: certs, MinVersion: tls.VersionTLS12})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { conn.Close() })
	return conn
}

// dialAgent connects as an enrolled agent and runs the yamux client over the connection.
func dialAgent(t *testing.T, g *testGateway) *yamux.Session {
	t.Helper()
	session, err := yamux.Client(dialTLS(t, g, []tls.Certificate{agentCert(t, g.ca)}), yamux.DefaultConfig())
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { session.Close() })
	return session
}

func openStream(t *testing.T, session *yamux.Session) *yamux.Stream {
	t.Helper()
	stream, err := session.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { stream.Close() })
	return stream
}

func sendFrame(t *testing.T, w io.Writer, body string) {
	t.Helper()
	if err := writeFrame(w, []byte(body)); err != nil {
		t.Fatal(err)
	}
}

func logLines(t *testing.T, path string) []string {
	t.Helper()
	data, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	return strings.Split(strings.TrimSuffix(string(data), "\n"), "\n")
}

// waitForLine waits until the gateway log holds a line that match accepts, and returns all lines.
func waitForLine(t *testing.T, g *testGateway, match func(string) bool) []string {
	t.Helper()
	for deadline := time.Now().Add(eventDeadline); ; time.Sleep(10 * time.Millisecond) {
		lines := logLines(t, g.logPath)
		for _, l := range lines {
			if match(l) {
				return lines
			}
		}
		if time.Now().After(deadline) {
			t.Fatalf("no such line in the gateway log: %q", lines)
		}
	}
}

func equals(want string) func(string) bool { return func(l string) bool { return l == want } }

// controlFrame is a hello padded to exactly size bytes.
func controlFrame(size int) string {
	head, tail := `{"type":"hello","pad":"`, `"}`
	return head + strings.Repeat("x", size-len(head)-len(tail)) + tail
}

// expectEnded checks that the gateway ended the stream although this side keeps it open.
func expectEnded(t *testing.T, stream *yamux.Stream) {
	t.Helper()
	stream.SetReadDeadline(time.Now().Add(eventDeadline))
	if n, err := stream.Read(make([]byte, 1)); !errors.Is(err, io.EOF) {
		t.Errorf("read %d bytes, %v; want the stream ended", n, err)
	}
}

func TestGatewayRecordsControlStreamAndSession(t *testing.T) {
	g := startGateway(t, "", "")
	session := dialAgent(t, g)
	control := openStream(t, session)
	hello := `{"type":"hello","connectorId":"ua-1","time":"2026-03-04T05:06:07Z"}`
	heartbeat := `{"type":"heartbeat","connectorId":"ua-1","time":"2026-03-04T05:06:22Z"}`
	sendFrame(t, control, hello)
	sendFrame(t, control, heartbeat)
	waitForLine(t, g, equals("control "+heartbeat))
	session.Close()

	got := waitForLine(t, g, equals("disconnect "+agentCN))
	want := []string{"connect " + agentCN, "control " + hello, "control " + heartbeat, "disconnect " + agentCN}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("gateway log %q, want %q", got, want)
	}
}

func TestGatewayRejectsAgentsWithoutTrustedCertificate(t *testing.T) {
	strangerCA, err := newDevCA()
	if err != nil {
		t.Fatal(err)
	}
	tests := []struct {
		name  string
		certs []tls.Certificate
	}{
		{"certificate from another CA", []tls.Certificate{agentCert(t, strangerCA)}},
		{"no certificate", nil},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			g := startGateway(t, "", "")
			conn := dialTLS(t, g, tt.certs)
			// With TLS 1.3 the client learns of the refusal on its first read.
			conn.SetReadDeadline(time.Now().Add(eventDeadline))
			if _, err := conn.Read(make([]byte, 1)); err == nil || errors.Is(err, os.ErrDeadlineExceeded) {
				t.Errorf("read: %v, want the handshake refused", err)
			}
			got := waitForLine(t, g, func(l string) bool { return strings.HasPrefix(l, "reject ") })
			if len(got) != 1 {
				t.Errorf("gateway log %q, want only the reject line", got)
			}
		})
	}
}

func TestGatewayFrameBound(t *testing.T) {
	atBound, overBound := controlFrame(maxFrameBytes), controlFrame(maxFrameBytes+1)
	heartbeat := `{"type":"heartbeat"}`
	tests := []struct {
		name   string
		frames []string
		// The control lines recorded, in order.
		recorded []string
		ended    bool
	}{
		{"first frame at the bound", []string{atBound, heartbeat}, []string{atBound, heartbeat}, false},
		{"first frame over the bound", []string{overBound}, nil, true},
		{"later frame over the bound", []string{heartbeat, overBound, heartbeat}, []string{heartbeat}, true},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			g := startGateway(t, "", "")
			stream := openStream(t, dialAgent(t, g))
			for _, f := range tt.frames {
				// writeFrame refuses an oversized body, so this side frames by hand.
				prefix := make([]byte, 4)
				binary.BigEndian.PutUint32(prefix, uint32(len(f)))
				if _, err := stream.Write(append(prefix, f...)); err != nil {
					t.Fatal(err)
				}
			}
			if tt.ended {
				expectEnded(t, stream)
			} else {
				// A session closed at once may end before the gateway took the stream.
				waitForLine(t, g, equals("control "+tt.recorded[len(tt.recorded)-1]))
			}
			stream.Session().Close()
			var want []string
			want = append(want, "connect "+agentCN)
			for _, r := range tt.recorded {
				want = append(want, "control "+r)
			}
			want = append(want, "disconnect "+agentCN)
			if got := waitForLine(t, g, equals("disconnect "+agentCN)); !reflect.DeepEqual(got, want) {
				t.Errorf("gateway log %.200q, want %.200q", got, want)
			}
		})
	}
}

// startRelayTarget serves one TCP connection: it sends a banner, then reads until the end of
// input and hands what it read to the test.
func startRelayTarget(t *testing.T) (string, <-chan string) {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	received := make(chan string, 1)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		defer conn.Close()
		conn.Write([]byte(banner))
		got, _ := io.ReadAll(conn)
		received <- string(got)
	}()
	return ln.Addr().String(), received
}

const banner = "SSH-2.0-target\r\n"

// deadAddr is a loopback address where nothing listens, and the error of dialling it.
func deadAddr(t *testing.T) (string, string) {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	addr := ln.Addr().String()
	ln.Close()
	_, err = net.Dial("tcp", addr)
	if err == nil {
		t.Fatal("a listener is back on " + addr)
	}
	return addr, err.Error()
}

func TestGatewayTerminalStreams(t *testing.T) {
	const ticket = "tkt-3f9a-credential"
	dead, deadErr := deadAddr(t)
	busyTarget, _ := startRelayTarget(t)
	target, received := startRelayTarget(t)
	tests := []struct {
		name, refuse, relayTo string
		ack, line             string
	}{
		{"refused by flag", "maintenance window", "", `{"ok":false,"reason":"maintenance window"}`, "header refused maintenance window"},
		{"refusal wins over relay", "busy", busyTarget, `{"ok":false,"reason":"busy"}`, "header refused busy"},
		{"no relay target", "", "", `{"ok":false,"reason":"no relay target"}`, "header refused no relay target"},
		{"relay target down", "", dead, `{"ok":false,"reason":"relay: ` + deadErr + `"}`, "header refused relay: " + deadErr},
		{"relayed", "", target, `{"ok":true}`, "header ok"},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			g := startGateway(t, tt.refuse, tt.relayTo)
			stream := openStream(t, dialAgent(t, g))
			sendFrame(t, stream, `{"ticket":"`+ticket+`"}`)
			stream.SetReadDeadline(time.Now().Add(eventDeadline))
			ack, err := readFrame(stream)
			if err != nil {
				t.Fatal(err)
			}
			if string(ack) != tt.ack {
				t.Errorf("answer %s, want %s", ack, tt.ack)
			}
			waitForLine(t, g, equals(tt.line))
			if string(ack) == `{"ok":true}` {
				expectRelayed(t, stream, received)
			} else {
				expectEnded(t, stream)
			}
			data, _ := os.ReadFile(g.logPath)
			if strings.Contains(string(data), ticket) {
				t.Errorf("the gateway log holds the ticket: %q", data)
			}
		})
	}
}

// expectRelayed checks both directions, and that the end of the agent's input reaches the target.
// (This yamux version reads nothing more on a stream closed on its own side, so the agent closes
// last.)
func expectRelayed(t *testing.T, stream *yamux.Stream, received <-chan string) {
	t.Helper()
	got := make([]byte, len(banner))
	if _, err := io.ReadFull(stream, got); err != nil || string(got) != banner {
		t.Errorf("relayed banner %q, %v", got, err)
	}
	if _, err := stream.Write([]byte("ssh bytes")); err != nil {
		t.Fatal(err)
	}
	stream.Close()
	select {
	case r := <-received:
		if r != "ssh bytes" {
			t.Errorf("the target received %q", r)
		}
	case <-time.After(eventDeadline):
		t.Error("the target saw no end of input")
	}
}

func TestGatewayCloseEndsSessions(t *testing.T) {
	g := startGateway(t, "", "")
	session := dialAgent(t, g)
	sendFrame(t, openStream(t, session), `{"type":"hello"}`)
	waitForLine(t, g, equals(`control {"type":"hello"}`))

	g.gw.close()
	select {
	case <-session.CloseChan():
	case <-time.After(eventDeadline):
		t.Fatal("the agent's session outlived the gateway")
	}
	waitForLine(t, g, equals("disconnect "+agentCN))
	if conn, err := net.Dial("tcp", g.addr); err == nil {
		conn.Close()
		t.Error("the gateway still accepts connections")
	}
}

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
	tickets *ticketStore
}

// startGateway serves a gateway with a fresh CA on a loopback port until the test ends; a policy
// without tickets gets an empty store.
func startGateway(t *testing.T, policy streamPolicy) *testGateway {
	t.Helper()
	ca, err := newDevCA()
	if err != nil {
		t.Fatal(err)
	}
	serverCert, err := ca.issueServerCert([]string{"127.0.0.1"})
	if err != nil {
		t.Fatal(err)
	}
	events, logPath := openTestLog(t, "gateway.log")
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	if policy.tickets == nil {
		policy.tickets = newTicketStore(time.Now)
	}
	gw := newGateway(ln, ca, serverCert, events, policy)
	served := make(chan error, 1)
	go func() { served <- gw.serve() }()
	t.Cleanup(func() {
		gw.close()
		if err := <-served; err != nil {
			t.Errorf("serve: %v", err)
		}
	})
	return &testGateway{ca: ca, addr: ln.Addr().String(), logPath: logPath, gw: gw, tickets: policy.tickets}
}

// openTestLog opens a line log in a fresh directory, closed when the test ends.
func openTestLog(t *testing.T, name string) (*lineLog, string) {
	t.Helper()
	path := filepath.Join(t.TempDir(), name)
	l, err := openLineLog(path)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { l.Close() })
	return l, path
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
	g := startGateway(t, streamPolicy{})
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
			g := startGateway(t, streamPolicy{})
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
			g := startGateway(t, streamPolicy{})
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

// startRelayTarget serves one TCP connection: it sends banner, then reads until the end of input
// and hands what it read to the test.
func startRelayTarget(t *testing.T, banner string) (string, <-chan string) {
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

// openTerminal opens a terminal stream with ticket and returns it with the Gateway's answer.
func openTerminal(t *testing.T, session *yamux.Session, ticket string) (*yamux.Stream, string) {
	t.Helper()
	stream := openStream(t, session)
	sendFrame(t, stream, `{"ticket":"`+ticket+`"}`)
	stream.SetReadDeadline(time.Now().Add(eventDeadline))
	ack, err := readFrame(stream)
	if err != nil {
		t.Fatal(err)
	}
	stream.SetReadDeadline(time.Time{})
	return stream, string(ack)
}

const okAck = `{"ok":true}`

func refusedAck(reason string) string { return `{"ok":false,"reason":"` + reason + `"}` }

func TestGatewayTerminalStreams(t *testing.T) {
	dead, deadErr := deadAddr(t)
	// A target for cases whose streams must be refused before any relay.
	busy, _ := startRelayTarget(t, targetBanner("busy"))
	tests := []struct {
		name     string
		policy   streamPolicy
		deviceID string // the device of an issued ticket; "" presents a ticket never issued
		ack      string
		line     string
		// Where an accepted stream goes: "dev-1" and "dev-2" have targets of their own, any
		// other device goes to the "fallback" target.
		via string
	}{
		{"refused by flag", streamPolicy{refuse: "maintenance window"}, "dev-1",
			refusedAck("maintenance window"), "header refused maintenance window", ""},
		{"refusal wins over relay", streamPolicy{refuse: "busy", relayTo: busy}, "dev-1",
			refusedAck("busy"), "header refused busy", ""},
		{"ticket never issued", streamPolicy{relayTo: busy}, "",
			refusedAck(invalidTicket), "header refused " + invalidTicket, ""},
		{"no relay target", streamPolicy{}, "dev-1",
			refusedAck("no relay target"), "header refused no relay target", ""},
		{"other device's target only", streamPolicy{deviceSSH: map[string]string{"dev-2": busy}}, "dev-1",
			refusedAck("no relay target"), "header refused no relay target", ""},
		{"device target down", streamPolicy{deviceSSH: map[string]string{"dev-1": dead}, relayTo: busy}, "dev-1",
			refusedAck("relay: " + deadErr), "header refused relay: " + deadErr, ""},
		{"relayed to the device's target", streamPolicy{}, "dev-2", okAck, "header ok", "dev-2"},
		{"relayed to the fallback target", streamPolicy{}, "dev-3", okAck, "header ok", "fallback"},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			var received <-chan string
			if tt.via != "" {
				received = startDeviceTargets(t, &tt.policy, tt.via)
			}
			g := startGateway(t, tt.policy)
			ticket := "tkt-3f9a-credential"
			if tt.deviceID != "" {
				issued, err := g.tickets.issue(tt.deviceID)
				if err != nil {
					t.Fatal(err)
				}
				ticket = issued.token
			}
			stream, ack := openTerminal(t, dialAgent(t, g), ticket)
			if ack != tt.ack {
				t.Errorf("answer %s, want %s", ack, tt.ack)
			}
			waitForLine(t, g, equals(tt.line))
			if ack == okAck {
				expectRelayed(t, stream, targetBanner(tt.via), received)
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

func targetBanner(name string) string { return "SSH-2.0-" + name + "\r\n" }

// startDeviceTargets gives dev-1 and dev-2 relay targets of their own, and the rest a fallback;
// it returns what the target named via receives.
func startDeviceTargets(t *testing.T, policy *streamPolicy, via string) <-chan string {
	t.Helper()
	var received <-chan string
	policy.deviceSSH = map[string]string{}
	for _, name := range []string{"dev-1", "dev-2", "fallback"} {
		addr, r := startRelayTarget(t, targetBanner(name))
		if name == via {
			received = r
		}
		if name == "fallback" {
			policy.relayTo = addr
		} else {
			policy.deviceSSH[name] = addr
		}
	}
	return received
}

func TestGatewayTicketAdmitsOneStream(t *testing.T) {
	target, received := startRelayTarget(t, banner)
	g := startGateway(t, streamPolicy{relayTo: target})
	issued, err := g.tickets.issue("dev-1")
	if err != nil {
		t.Fatal(err)
	}
	session := dialAgent(t, g)
	first, ack := openTerminal(t, session, issued.token)
	if ack != okAck {
		t.Fatalf("first use answered %s", ack)
	}
	// The first stream is still open: the ticket is used up when admitted, not when its stream ends.
	second, ack := openTerminal(t, session, issued.token)
	if ack != refusedAck(invalidTicket) {
		t.Errorf("second use answered %s, want %s", ack, refusedAck(invalidTicket))
	}
	expectEnded(t, second)
	expectRelayed(t, first, banner, received)
}

// When the target ends (sshd killed, or sshd dropping a connection past MaxStartups with a
// reset), the agent's stream ends although the agent keeps it open and sends nothing.
func TestGatewayRelayEndsWithTarget(t *testing.T) {
	for _, reset := range []bool{false, true} {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			t.Fatal(err)
		}
		defer ln.Close()
		go func() {
			if conn, err := ln.Accept(); err == nil {
				// Wait for the agent's first byte: a reset before the Gateway's connect has
				// returned would fail the dial instead of ending a relayed stream.
				conn.Read(make([]byte, 1))
				conn.Write([]byte(banner))
				if reset {
					conn.(*net.TCPConn).SetLinger(0)
				}
				conn.Close()
			}
		}()
		g := startGateway(t, streamPolicy{relayTo: ln.Addr().String()})
		issued, err := g.tickets.issue("dev-1")
		if err != nil {
			t.Fatal(err)
		}
		stream, ack := openTerminal(t, dialAgent(t, g), issued.token)
		if ack != okAck {
			t.Fatalf("reset %v: answer %s", reset, ack)
		}
		if _, err := stream.Write([]byte("x")); err != nil {
			t.Fatal(err)
		}
		if reset {
			// The banner may or may not outrun the reset; the end must come either way.
			stream.SetReadDeadline(time.Now().Add(eventDeadline))
			if _, err := io.ReadAll(stream); err != nil {
				t.Errorf("after a reset: %v; want the stream ended", err)
			}
			continue
		}
		got := make([]byte, len(banner))
		if _, err := io.ReadFull(stream, got); err != nil || string(got) != banner {
			t.Errorf("relayed banner %q, %v", got, err)
		}
		expectEnded(t, stream)
	}
}

const banner = "SSH-2.0-target\r\n"

// expectRelayed checks both directions, and that the end of the agent's input reaches the target.
// (This yamux version reads nothing more on a stream closed on its own side, so the agent closes
// last.)
func expectRelayed(t *testing.T, stream *yamux.Stream, banner string, received <-chan string) {
	t.Helper()
	got := make([]byte, len(banner))
	stream.SetReadDeadline(time.Now().Add(eventDeadline))
	if _, err := io.ReadFull(stream, got); err != nil || string(got) != banner {
		t.Errorf("relayed banner %q, %v; want %q", got, err, banner)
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
	g := startGateway(t, streamPolicy{})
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

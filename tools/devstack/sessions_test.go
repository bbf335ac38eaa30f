package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"net/http"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// newAuthorizedKey returns a fresh Ed25519 public key as authorized-key text.
func newAuthorizedKey(t *testing.T) string {
	t.Helper()
	pub, _, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	sshPub, err := ssh.NewPublicKey(pub)
	if err != nil {
		t.Fatal(err)
	}
	return strings.TrimSuffix(string(ssh.MarshalAuthorizedKey(sshPub)), "\n")
}

type sessionController struct {
	*controller
	hostKeyLogPath string
	// The host key pinned for dev-2 from the start.
	presetPin string
}

// newSessionController knows dev-1 from -device and dev-2 only from -device-ssh, with a pin.
func newSessionController(t *testing.T, ticketMode string) *sessionController {
	t.Helper()
	c := newTestController(t, "")
	ca, err := newUserCA()
	if err != nil {
		t.Fatal(err)
	}
	hostKeyLog, logPath := openTestLog(t, "hostkeys.log")
	preset := newAuthorizedKey(t)
	c.devices = []device{{ID: "dev-1", Name: "web-01", OS: "linux", ObservedStatus: "online", SSHEnabled: true}}
	c.deviceSSH = map[string]string{"dev-2": "127.0.0.1:9"}
	c.userCA, c.tickets, c.hostKeyLog, c.ticketMode = ca, newTicketStore(time.Now), hostKeyLog, ticketMode
	c.pins = newHostKeyPins(map[string]string{"dev-2": preset})
	return &sessionController{controller: c, hostKeyLogPath: logPath, presetPin: preset}
}

func ticketBody(deviceID, user, key string) string {
	b, _ := json.Marshal(ticketRequest{DeviceID: deviceID, Protocol: "SSH", MFA: true, SourceHealthy: true,
		SSHPublicKeyOpenssh: key, TargetUsername: user})
	return string(b)
}

// requestTicketOK asks for a ticket and fails the test unless it gets one.
func (c *sessionController) requestTicketOK(t *testing.T, deviceID string) ticketResult {
	t.Helper()
	w := request(c.controller, http.MethodPost, "/api/sessions/tickets", "Bearer tok",
		ticketBody(deviceID, "alice", newAuthorizedKey(t)))
	if w.Code != http.StatusOK {
		t.Fatalf("ticket: status %d: %s", w.Code, w.Body)
	}
	var res ticketResult
	if err := json.Unmarshal(w.Body.Bytes(), &res); err != nil {
		t.Fatal(err)
	}
	return res
}

func (c *sessionController) report(escapedTicketID, kind, key string) (int, string) {
	body, _ := json.Marshal(hostKeyReport{OpenSSH: key})
	w := request(c.controller, http.MethodPost, "/api/sessions/"+escapedTicketID+"/"+kind, "Bearer tok", string(body))
	return w.Code, strings.TrimSuffix(w.Body.String(), "\n")
}

func (c *sessionController) hostKeyLines(t *testing.T) []string {
	t.Helper()
	data, err := os.ReadFile(c.hostKeyLogPath)
	if err != nil {
		t.Fatal(err)
	}
	if len(data) == 0 {
		return nil
	}
	return strings.Split(strings.TrimSuffix(string(data), "\n"), "\n")
}

func TestTicketCertifiesTheAgentKey(t *testing.T) {
	c := newSessionController(t, ticketNormal)
	dir := t.TempDir()
	if err := c.userCA.writeFiles(dir); err != nil {
		t.Fatal(err)
	}
	caPubText, err := os.ReadFile(filepath.Join(dir, userCAPubFile))
	if err != nil {
		t.Fatal(err)
	}
	caPub, _, _, _, err := ssh.ParseAuthorizedKey(caPubText)
	if err != nil {
		t.Fatal(err)
	}
	agentKey := newAuthorizedKey(t)
	before := time.Now()
	w := request(c.controller, http.MethodPost, "/api/sessions/tickets", "Bearer tok", ticketBody("dev-1", "alice", agentKey))
	if w.Code != http.StatusOK {
		t.Fatalf("status %d: %s", w.Code, w.Body)
	}
	var members map[string]string
	if err := json.Unmarshal(w.Body.Bytes(), &members); err != nil {
		t.Fatal(err)
	}
	if _, ok := members["sshHostKeyOpenssh"]; ok {
		t.Errorf("a device without a pin got sshHostKeyOpenssh: %s", w.Body)
	}
	if raw, err := base64.RawURLEncoding.DecodeString(members["token"]); err != nil || len(raw) < 24 {
		t.Errorf("token %q is not ≥ 24 URL-safe random bytes", members["token"])
	}
	if members["ticketId"] == "" || members["ticketId"] == members["token"] {
		t.Errorf("ticketId %q", members["ticketId"])
	}
	if members["sshCaPublicKeyOpenssh"]+"\n" != string(caPubText) {
		t.Errorf("sshCaPublicKeyOpenssh %q, user_ca.pub %q", members["sshCaPublicKeyOpenssh"], caPubText)
	}
	expires, err := time.Parse(time.RFC3339, members["expiresAt"])
	if err != nil {
		t.Fatal(err)
	}

	parsed, _, _, _, err := ssh.ParseAuthorizedKey([]byte(members["sshCertificateOpenssh"]))
	if err != nil {
		t.Fatal(err)
	}
	cert, ok := parsed.(*ssh.Certificate)
	if !ok {
		t.Fatalf("sshCertificateOpenssh is a %T", parsed)
	}
	if got := strings.TrimSuffix(string(ssh.MarshalAuthorizedKey(cert.Key)), "\n"); got != agentKey {
		t.Errorf("certified key %q, sent %q", got, agentKey)
	}
	if cert.CertType != ssh.UserCert || cert.KeyId != members["ticketId"] ||
		!reflect.DeepEqual(cert.ValidPrincipals, []string{"alice"}) ||
		!reflect.DeepEqual(cert.Extensions, map[string]string{"permit-pty": ""}) {
		t.Errorf("certificate type %d, key id %q, principals %q, extensions %q",
			cert.CertType, cert.KeyId, cert.ValidPrincipals, cert.Extensions)
	}
	validAfter := time.Unix(int64(cert.ValidAfter), 0)
	if validAfter.After(before.Add(-certSkew)) || int64(cert.ValidBefore) != expires.Unix() ||
		expires.Before(before.Add(ticketValidity).Truncate(time.Second)) {
		t.Errorf("valid %v to %v, expiresAt %v, asked at %v", validAfter, time.Unix(int64(cert.ValidBefore), 0), expires, before)
	}
	checker := ssh.CertChecker{IsUserAuthority: func(k ssh.PublicKey) bool { return bytes.Equal(k.Marshal(), caPub.Marshal()) }}
	if err := checker.CheckCert("alice", cert); err != nil {
		t.Errorf("certificate does not check against user_ca.pub: %v", err)
	}
	if err := checker.CheckCert("root", cert); err == nil {
		t.Error("certificate accepted for another user")
	}
	if again := c.requestTicketOK(t, "dev-1"); again.Token == members["token"] || again.TicketID == members["ticketId"] {
		t.Error("two tickets share a token or id")
	}
}

func TestTicketRejectsBadRequests(t *testing.T) {
	key := newAuthorizedKey(t)
	c := newSessionController(t, ticketNormal)
	cert, err := c.userCA.signUserCert(mustParseKey(t, key), "alice", "x", time.Now(), time.Now().Add(time.Minute))
	if err != nil {
		t.Fatal(err)
	}
	certText := string(ssh.MarshalAuthorizedKey(cert))
	rdp := strings.Replace(ticketBody("dev-1", "alice", key), `"SSH"`, `"RDP"`, 1)
	tests := []struct {
		name, auth, body string
		status           int
		errText          string
	}{
		{"wrong token", "Bearer nope", ticketBody("dev-1", "alice", key), 401, "invalid session token"},
		{"bad JSON", "Bearer tok", `{"deviceId":`, 400, "invalid JSON body"},
		{"other protocol", "Bearer tok", rdp, 400, "unsupported protocol"},
		{"unknown device", "Bearer tok", ticketBody("dev-9", "alice", key), 404, "unknown device"},
		{"no user", "Bearer tok", ticketBody("dev-1", "", key), 400, "targetUsername is required"},
		{"not a key", "Bearer tok", ticketBody("dev-1", "alice", "ssh-ed25519 AAAA"), 400, "not an OpenSSH public key"},
		{"a certificate for a key", "Bearer tok", ticketBody("dev-1", "alice", certText), 400, "not an OpenSSH public key"},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			w := request(c.controller, http.MethodPost, "/api/sessions/tickets", tt.auth, tt.body)
			var e struct{ Error string }
			if w.Code != tt.status || json.Unmarshal(w.Body.Bytes(), &e) != nil || !strings.Contains(e.Error, tt.errText) {
				t.Errorf("status %d, body %s; want %d with an error containing %q", w.Code, w.Body, tt.status, tt.errText)
			}
		})
	}
}

func mustParseKey(t *testing.T, text string) ssh.PublicKey {
	t.Helper()
	k, _, _, _, err := ssh.ParseAuthorizedKey([]byte(text))
	if err != nil {
		t.Fatal(err)
	}
	return k
}

func TestTicketModes(t *testing.T) {
	tests := []struct {
		mode       string
		status     int
		body       string // the whole answer when not a ticket
		withCert   bool
		reportCode int
	}{
		{ticketNoCert, 200, "", false, 200},
		{ticketForbidden, 403, `{"error":"ticket denied by policy"}`, false, 0},
		{ticketHostKeyFail, 200, "", true, 500},
	}
	for _, tt := range tests {
		t.Run(tt.mode, func(t *testing.T) {
			c := newSessionController(t, tt.mode)
			// Injected failures still sit behind the bearer check.
			if w := request(c.controller, http.MethodPost, "/api/sessions/tickets", "Bearer nope", "{}"); w.Code != 401 {
				t.Errorf("bad token: status %d, want 401", w.Code)
			}
			w := request(c.controller, http.MethodPost, "/api/sessions/tickets", "Bearer tok",
				ticketBody("dev-1", "alice", newAuthorizedKey(t)))
			if w.Code != tt.status {
				t.Fatalf("status %d, want %d: %s", w.Code, tt.status, w.Body)
			}
			if tt.status != 200 {
				if got := strings.TrimSpace(w.Body.String()); got != tt.body {
					t.Errorf("answer %s, want %s", got, tt.body)
				}
				return
			}
			var res ticketResult
			if err := json.Unmarshal(w.Body.Bytes(), &res); err != nil || res.Token == "" {
				t.Fatalf("answer %s: %v", w.Body, err)
			}
			if hasCert := strings.Contains(w.Body.String(), "sshCertificateOpenssh"); hasCert != tt.withCert {
				t.Errorf("answer %s: certificate present %v, want %v", w.Body, hasCert, tt.withCert)
			}
			key := newAuthorizedKey(t)
			code, _ := c.report(res.TicketID, reportHostKey, key)
			if code != tt.reportCode {
				t.Errorf("host-key report: status %d, want %d", code, tt.reportCode)
			}
			// A failing store still records what it received, and pins nothing.
			if got := c.hostKeyLines(t); !reflect.DeepEqual(got, []string{"host-key dev-1 " + key}) {
				t.Errorf("hostkeys.log %q", got)
			}
			if pinned := c.requestTicketOK(t, "dev-1").SSHHostKeyOpenssh != ""; pinned != (tt.reportCode == 200) {
				t.Errorf("pinned %v after a report answered %d", pinned, code)
			}
		})
	}
}

func TestHostKeyPinning(t *testing.T) {
	c := newSessionController(t, ticketNormal)
	first, changed, other := newAuthorizedKey(t), newAuthorizedKey(t), newAuthorizedKey(t)
	steps := []struct {
		deviceID, kind, key string
		// The pin the device's next ticket carries.
		pin string
	}{
		{"dev-1", reportHostKey, first, first},
		{"dev-1", reportMismatch, changed, first},
		// A first-contact report for a device that already has a pin never repins it either.
		{"dev-1", reportHostKey, other, first},
		{"dev-2", reportMismatch, changed, c.presetPin},
	}
	if res := c.requestTicketOK(t, "dev-2"); res.SSHHostKeyOpenssh != c.presetPin {
		t.Errorf("preset pin %q, want %q", res.SSHHostKeyOpenssh, c.presetPin)
	}
	var wantLog []string
	for _, s := range steps {
		res := c.requestTicketOK(t, s.deviceID)
		if code, body := c.report(res.TicketID, s.kind, s.key); code != 200 || body != "{}" {
			t.Errorf("%s %s: status %d, %s", s.kind, s.deviceID, code, body)
		}
		wantLog = append(wantLog, s.kind+" "+s.deviceID+" "+s.key)
		if got := c.requestTicketOK(t, s.deviceID).SSHHostKeyOpenssh; got != s.pin {
			t.Errorf("after %s %s: pin %q, want %q", s.kind, s.deviceID, got, s.pin)
		}
	}
	if got := c.hostKeyLines(t); !reflect.DeepEqual(got, wantLog) {
		t.Errorf("hostkeys.log %q, want %q", got, wantLog)
	}
}

func TestHostKeyReportRequests(t *testing.T) {
	c := newSessionController(t, ticketNormal)
	c.tickets.add(ticket{id: "a/b c%", token: "t1", deviceID: "dev-1", expires: time.Now().Add(time.Minute)})
	key := newAuthorizedKey(t)
	report, _ := json.Marshal(hostKeyReport{OpenSSH: key + "\n"})
	twoLines, _ := json.Marshal(hostKeyReport{OpenSSH: key + "\n" + key})
	tests := []struct {
		name, method, path, body string
		status                   int
		logged                   bool
	}{
		{"escaped ticket id, key with a line end", "POST", "/api/sessions/a%2Fb%20c%25/host-key", string(report), 200, true},
		{"ticket id split at its slash", "POST", "/api/sessions/a/b%20c%25/host-key", string(report), 404, false},
		{"unknown ticket id", "POST", "/api/sessions/nope/host-key-mismatch", string(report), 404, false},
		{"no ticket id", "POST", "/api/sessions//host-key", string(report), 404, false},
		{"unknown report kind", "POST", "/api/sessions/a%2Fb%20c%25/host-keys", string(report), 404, false},
		{"wrong method", "GET", "/api/sessions/a%2Fb%20c%25/host-key", "", 405, false},
		{"not a key", "POST", "/api/sessions/a%2Fb%20c%25/host-key", `{"openssh":"ssh-ed25519"}`, 400, false},
		{"two keys", "POST", "/api/sessions/a%2Fb%20c%25/host-key", string(twoLines), 400, false},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			before := len(c.hostKeyLines(t))
			w := request(c.controller, tt.method, tt.path, "Bearer tok", tt.body)
			if w.Code != tt.status {
				t.Errorf("status %d, want %d: %s", w.Code, tt.status, w.Body)
			}
			if logged := len(c.hostKeyLines(t)) > before; logged != tt.logged {
				t.Errorf("logged %v, want %v", logged, tt.logged)
			}
		})
	}
	if got := c.hostKeyLines(t); len(got) != 1 || got[0] != "host-key dev-1 "+key {
		t.Errorf("hostkeys.log %q", got)
	}
}

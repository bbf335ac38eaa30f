package main

import (
	"crypto/rand"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"time"
)

// Failure injection for the enroll endpoint, chosen with -enroll-mode.
const (
	enrollNormal    = ""
	enrollReject    = "reject"     // 403 with a JSON error
	enrollHTML500   = "html500"    // 500 with an HTML page
	enrollCreated   = "created"    // 201 with a complete result
	enrollNonJSON   = "nonjson"    // 200 with a body that is not JSON
	enrollNoGateway = "no-gateway" // result without gatewayAddress
	enrollIDNewline = "id-newline" // userAgentId ending in "\n"
	enrollPlain403  = "plain403"   // 403 with an empty body
	enrollSlow      = "slow"       // a normal result after a second's pause (see -enroll-release)
	enrollEndless   = "endless"    // 200 with a JSON body that never ends
)

var enrollModes = []string{
	enrollNormal, enrollReject, enrollHTML500, enrollCreated,
	enrollNonJSON, enrollNoGateway, enrollIDNewline, enrollPlain403, enrollSlow, enrollEndless,
}

// maxHold bounds how long the slow mode waits for its release file.
const maxHold = time.Minute

// oneOf reports whether m is one of the modes.
func oneOf(m string, modes []string) bool {
	for _, v := range modes {
		if m == v {
			return true
		}
	}
	return false
}

// controller serves the Controller's HTTPS API for one identity.
type controller struct {
	ca          *devCA
	token       string
	identity    string
	gatewayAddr string
	devices     []device
	enrollMode  string
	// With the slow mode: hold the answer until this file exists instead of for a second.
	enrollRelease string

	userCA     *userCA
	tickets    *ticketStore
	pins       *hostKeyPins
	hostKeyLog *lineLog
	// Devices with an sshd of their own (-device-ssh): they exist even when not listed.
	deviceSSH  map[string]string
	ticketMode string
}

type enrollRequest struct {
	CsrPem      string `json:"csrPem"`
	DeviceLabel string `json:"deviceLabel"`
}

type enrollResult struct {
	UserAgentID      string `json:"userAgentId"`
	CertificatePem   string `json:"certificatePem"`
	CaCertificatePem string `json:"caCertificatePem"`
	GatewayAddress   string `json:"gatewayAddress,omitempty"`
}

// maxBodyBytes bounds request bodies; a CSR is a few kilobytes.
const maxBodyBytes = 1 << 20

// ServeHTTP routes on the exact path: no cleaning or redirects, so a
// request for "//api/..." is a visible 404 rather than silently fixed.
func (c *controller) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	// Take the whole body before answering anything: an answer that races
	// the client's upload makes curl report an HTTP/2 stream error instead
	// of the status a test means to inject.
	body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxBodyBytes))
	if err != nil {
		writeError(w, http.StatusBadRequest, "read body: "+err.Error())
		return
	}
	var method string
	var handle func(http.ResponseWriter, []byte)
	switch r.URL.Path {
	case "/api/user-agents/enroll":
		method, handle = http.MethodPost, c.enroll
	case "/api/whoami":
		method, handle = http.MethodGet, c.whoami
	case "/api/devices":
		method, handle = http.MethodGet, c.listDevices
	case "/api/sessions/tickets":
		method, handle = http.MethodPost, c.requestTicket
	default:
		ticketID, kind, ok := sessionReport(r.URL.EscapedPath())
		if !ok {
			writeError(w, http.StatusNotFound, "not found")
			return
		}
		method, handle = http.MethodPost, c.reportHostKey(ticketID, kind)
	}
	if r.Method != method {
		w.Header().Set("Allow", method)
		writeError(w, http.StatusMethodNotAllowed, "method not allowed")
		return
	}
	if r.Header.Get("Authorization") != "Bearer "+c.token {
		writeError(w, http.StatusUnauthorized, "invalid session token")
		return
	}
	handle(w, body)
}

func (c *controller) whoami(w http.ResponseWriter, _ []byte) {
	writeJSON(w, http.StatusOK, map[string]string{
		"identityId":  c.identity,
		"email":       c.identity + "@example.test",
		"role":        "user",
		"displayName": "Dev User",
	})
}

func (c *controller) listDevices(w http.ResponseWriter, _ []byte) {
	list := c.devices
	if list == nil {
		list = []device{} // "[]", not "null"
	}
	writeJSON(w, http.StatusOK, list)
}

func (c *controller) enroll(w http.ResponseWriter, body []byte) {
	// Injected failures that need no valid request come first.
	switch c.enrollMode {
	case enrollReject:
		writeError(w, http.StatusForbidden, "enrollment is disabled for this identity")
		return
	case enrollHTML500:
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		w.WriteHeader(http.StatusInternalServerError)
		fmt.Fprint(w, "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>"+
			"<body><h1>Internal Server Error</h1></body></html>\n")
		return
	case enrollNonJSON:
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		fmt.Fprint(w, "this is not json")
		return
	case enrollPlain403:
		w.WriteHeader(http.StatusForbidden)
		return
	case enrollEndless:
		writeEndless(w)
		return
	}

	var req enrollRequest
	if err := json.Unmarshal(body, &req); err != nil {
		writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
		return
	}
	csr, err := parseCSR(req.CsrPem)
	if err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	if want := "user:" + c.identity; csr.Subject.CommonName != want {
		writeError(w, http.StatusForbidden, "certificate request is not for "+want)
		return
	}
	if req.DeviceLabel == "" {
		writeError(w, http.StatusBadRequest, "deviceLabel is required")
		return
	}
	certPEM, err := c.ca.signClientCert(csr)
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	id, err := newID()
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	res := enrollResult{
		UserAgentID:      id,
		CertificatePem:   string(certPEM),
		CaCertificatePem: string(c.ca.certPEM),
		GatewayAddress:   c.gatewayAddr,
	}
	status := http.StatusOK
	switch c.enrollMode {
	case enrollCreated:
		status = http.StatusCreated
	case enrollNoGateway:
		res.GatewayAddress = ""
	case enrollIDNewline:
		res.UserAgentID += "\n"
	case enrollSlow:
		c.hold()
	}
	writeJSON(w, status, res)
}

// hold pauses an answer: until the release file appears when there is one (at most maxHold),
// else for a second.
func (c *controller) hold() {
	if c.enrollRelease == "" {
		time.Sleep(time.Second)
		return
	}
	for deadline := time.Now().Add(maxHold); time.Now().Before(deadline); {
		if _, err := os.Stat(c.enrollRelease); err == nil {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// writeEndless starts a JSON object and streams one string member until the client goes away.
func writeEndless(w http.ResponseWriter) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(http.StatusOK)
	if _, err := io.WriteString(w, `{"userAgentId":"`); err != nil {
		return
	}
	chunk := []byte(strings.Repeat("a", 64<<10))
	for {
		if _, err := w.Write(chunk); err != nil {
			return
		}
	}
}

// parseCSR decodes a PEM certificate request and checks its self-signature.
func parseCSR(text string) (*x509.CertificateRequest, error) {
	block, _ := pem.Decode([]byte(text))
	if block == nil || block.Type != "CERTIFICATE REQUEST" {
		return nil, fmt.Errorf("csrPem is not a PEM certificate request")
	}
	csr, err := x509.ParseCertificateRequest(block.Bytes)
	if err != nil {
		return nil, fmt.Errorf("invalid certificate request: %v", err)
	}
	if err := csr.CheckSignature(); err != nil {
		return nil, fmt.Errorf("certificate request signature is invalid: %v", err)
	}
	return csr, nil
}

// newID returns a random version-4 UUID.
func newID() (string, error) {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		return "", fmt.Errorf("random id: %w", err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16]), nil
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func writeError(w http.ResponseWriter, status int, msg string) {
	writeJSON(w, status, map[string]string{"error": msg})
}

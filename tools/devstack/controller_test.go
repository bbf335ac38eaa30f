package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
)

func makeCSR(t *testing.T, cn string) string {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	der, err := x509.CreateCertificateRequest(rand.Reader, &x509.CertificateRequest{Subject: pkix.Name{CommonName: cn}}, key)
	if err != nil {
		t.Fatal(err)
	}
	return string(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE REQUEST", Bytes: der}))
}

func enrollBody(csr, label string) string {
	b, _ := json.Marshal(enrollRequest{CsrPem: csr, DeviceLabel: label})
	return string(b)
}

func post(c *controller, auth, body string) *httptest.ResponseRecorder {
	return request(c, http.MethodPost, "/api/user-agents/enroll", auth, body)
}

func request(c *controller, method, target, auth, body string) *httptest.ResponseRecorder {
	r := httptest.NewRequest(method, target, strings.NewReader(body))
	if auth != "" {
		r.Header.Set("Authorization", auth)
	}
	w := httptest.NewRecorder()
	c.ServeHTTP(w, r)
	return w
}

func newTestController(t *testing.T, mode string) *controller {
	t.Helper()
	ca, err := newDevCA()
	if err != nil {
		t.Fatal(err)
	}
	return &controller{ca: ca, token: "tok", identity: "alice", gatewayAddr: "127.0.0.1:9", enrollMode: mode}
}

func TestEnrollRejectsBadRequests(t *testing.T) {
	c := newTestController(t, "")
	good := makeCSR(t, "user:alice")
	// Alter the signed subject so the request still parses but its signature fails.
	block, _ := pem.Decode([]byte(good))
	block.Bytes = []byte(strings.Replace(string(block.Bytes), "user:alice", "user:alicf", 1))
	tampered := string(pem.EncodeToMemory(block))

	tests := []struct {
		name, auth, body string
		status           int
		errText          string
	}{
		{"no token", "", enrollBody(good, "lab"), 401, "invalid session token"},
		{"wrong token", "Bearer nope", enrollBody(good, "lab"), 401, "invalid session token"},
		{"token without scheme", "tok", enrollBody(good, "lab"), 401, "invalid session token"},
		{"bad JSON", "Bearer tok", "{", 400, ""},
		{"not a CSR", "Bearer tok", enrollBody("hello", "lab"), 400, ""},
		{"bad signature", "Bearer tok", enrollBody(tampered, "lab"), 400, "signature is invalid"},
		{"other identity", "Bearer tok", enrollBody(makeCSR(t, "user:bob"), "lab"), 403, "certificate request is not for user:alice"},
		{"CN without prefix", "Bearer tok", enrollBody(makeCSR(t, "alice"), "lab"), 403, "certificate request is not for user:alice"},
		{"identity as prefix", "Bearer tok", enrollBody(makeCSR(t, "user:alice2"), "lab"), 403, "certificate request is not for user:alice"},
		{"empty label", "Bearer tok", enrollBody(good, ""), 400, "deviceLabel is required"},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			w := post(c, tt.auth, tt.body)
			if w.Code != tt.status {
				t.Fatalf("status %d, want %d (%s)", w.Code, tt.status, w.Body)
			}
			var e struct{ Error string }
			if err := json.Unmarshal(w.Body.Bytes(), &e); err != nil || e.Error == "" {
				t.Fatalf("want a JSON error body, got %q", w.Body)
			}
			if !strings.Contains(e.Error, tt.errText) {
				t.Errorf("error %q, want it to contain %q", e.Error, tt.errText)
			}
		})
	}
}

func TestEnrollIssuesClientCertificate(t *testing.T) {
	c := newTestController(t, "")
	w := post(c, "Bearer tok", enrollBody(makeCSR(t, "user:alice"), "lab"))
	if w.Code != 200 {
		t.Fatalf("status %d: %s", w.Code, w.Body)
	}
	var res enrollResult
	if err := json.Unmarshal(w.Body.Bytes(), &res); err != nil {
		t.Fatal(err)
	}
	if res.UserAgentID == "" || res.GatewayAddress != "127.0.0.1:9" || res.CaCertificatePem != string(c.ca.certPEM) {
		t.Errorf("unexpected result %+v", res)
	}
	block, _ := pem.Decode([]byte(res.CertificatePem))
	if block == nil {
		t.Fatal("certificatePem is not PEM")
	}
	cert, err := x509.ParseCertificate(block.Bytes)
	if err != nil {
		t.Fatal(err)
	}
	roots := x509.NewCertPool()
	roots.AddCert(c.ca.cert)
	opts := x509.VerifyOptions{Roots: roots, KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}
	if _, err := cert.Verify(opts); err != nil {
		t.Errorf("client certificate does not verify: %v", err)
	}
	if cert.Subject.CommonName != "user:alice" {
		t.Errorf("subject CN %q", cert.Subject.CommonName)
	}
}

func TestEnrollModes(t *testing.T) {
	tests := []struct {
		mode        string
		status      int
		contentType string
		check       func(body string) bool
	}{
		{enrollReject, 403, "application/json", func(b string) bool {
			return strings.Contains(b, `"error":"enrollment is disabled for this identity"`)
		}},
		{enrollHTML500, 500, "text/html", func(b string) bool { return strings.Contains(b, "<html>") }},
		{enrollNonJSON, 200, "text/plain", func(b string) bool { return b == "this is not json" }},
		{enrollPlain403, 403, "", func(b string) bool { return b == "" }},
		{enrollCreated, 201, "application/json", func(b string) bool {
			return strings.Contains(b, `"certificatePem":"-----BEGIN CERTIFICATE`) && strings.Contains(b, `"gatewayAddress"`)
		}},
		{enrollNoGateway, 200, "application/json", func(b string) bool {
			return strings.Contains(b, `"certificatePem"`) && !strings.Contains(b, "gatewayAddress")
		}},
		{enrollIDNewline, 200, "application/json", func(b string) bool {
			var r enrollResult
			return json.Unmarshal([]byte(b), &r) == nil && len(r.UserAgentID) > 1 && strings.HasSuffix(r.UserAgentID, "\n")
		}},
	}
	for _, tt := range tests {
		t.Run(tt.mode, func(t *testing.T) {
			c := newTestController(t, tt.mode)
			// Injected failures still sit behind the bearer check.
			if w := post(c, "Bearer nope", "{}"); w.Code != 401 {
				t.Errorf("bad token: status %d, want 401", w.Code)
			}
			w := post(c, "Bearer tok", enrollBody(makeCSR(t, "user:alice"), "lab"))
			if w.Code != tt.status {
				t.Fatalf("status %d, want %d", w.Code, tt.status)
			}
			if ct := w.Header().Get("Content-Type"); !strings.HasPrefix(ct, tt.contentType) {
				t.Errorf("Content-Type %q, want %q", ct, tt.contentType)
			}
			if !tt.check(w.Body.String()) {
				t.Errorf("unexpected body %q", w.Body)
			}
		})
	}
}

package main

import (
	"encoding/json"
	"net/http"
	"net/url"
	"strings"
	"time"

	"golang.org/x/crypto/ssh"
)

// Failure injection for the session endpoints, chosen with -ticket-mode.
const (
	ticketNormal      = ""
	ticketNoCert      = "no-cert"      // a ticket without sshCertificateOpenssh
	ticketForbidden   = "forbidden"    // 403 with a JSON error
	ticketHostKeyFail = "hostkey-fail" // host-key reports answer 500, after being logged
)

var ticketModes = []string{ticketNormal, ticketNoCert, ticketForbidden, ticketHostKeyFail}

// The two host-key report kinds, as the last path segment and in hostkeys.log.
const (
	reportHostKey  = "host-key"
	reportMismatch = "host-key-mismatch"
)

const sessionsPrefix = "/api/sessions/"

type ticketRequest struct {
	DeviceID            string `json:"deviceId"`
	Protocol            string `json:"protocol"`
	MFA                 bool   `json:"mfa"`
	SourceHealthy       bool   `json:"sourceHealthy"`
	SSHPublicKeyOpenssh string `json:"sshPublicKeyOpenssh"`
	TargetUsername      string `json:"targetUsername"`
}

type ticketResult struct {
	Token                 string `json:"token"`
	TicketID              string `json:"ticketId"`
	ExpiresAt             string `json:"expiresAt"`
	SSHCertificateOpenssh string `json:"sshCertificateOpenssh,omitempty"`
	SSHCaPublicKeyOpenssh string `json:"sshCaPublicKeyOpenssh"`
	SSHHostKeyOpenssh     string `json:"sshHostKeyOpenssh,omitempty"`
}

type hostKeyReport struct {
	OpenSSH string `json:"openssh"`
}

// requestTicket issues a one-time ticket for an SSH session and certifies the
// agent's key for the target user.
func (c *controller) requestTicket(w http.ResponseWriter, body []byte) {
	if c.ticketMode == ticketForbidden {
		writeError(w, http.StatusForbidden, "ticket denied by policy")
		return
	}
	var req ticketRequest
	if err := json.Unmarshal(body, &req); err != nil {
		writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
		return
	}
	switch {
	case req.Protocol != "SSH":
		writeError(w, http.StatusBadRequest, "unsupported protocol")
		return
	case !c.knownDevice(req.DeviceID):
		writeError(w, http.StatusNotFound, "unknown device")
		return
	case req.TargetUsername == "":
		writeError(w, http.StatusBadRequest, "targetUsername is required")
		return
	}
	key, _, _, _, err := ssh.ParseAuthorizedKey([]byte(req.SSHPublicKeyOpenssh))
	if _, isCert := key.(*ssh.Certificate); err != nil || isCert {
		writeError(w, http.StatusBadRequest, "sshPublicKeyOpenssh is not an OpenSSH public key")
		return
	}
	t, err := c.tickets.issue(req.DeviceID)
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	res := ticketResult{
		Token:                 t.token,
		TicketID:              t.id,
		ExpiresAt:             t.expires.UTC().Format(time.RFC3339),
		SSHCaPublicKeyOpenssh: c.userCA.authorizedKey(),
		SSHHostKeyOpenssh:     c.pins.get(req.DeviceID),
	}
	if c.ticketMode != ticketNoCert {
		cert, err := c.userCA.signUserCert(key, req.TargetUsername, t.id, t.issued.Add(-certSkew), t.expires)
		if err != nil {
			writeError(w, http.StatusInternalServerError, err.Error())
			return
		}
		res.SSHCertificateOpenssh = strings.TrimSuffix(string(ssh.MarshalAuthorizedKey(cert)), "\n")
	}
	writeJSON(w, http.StatusOK, res)
}

// knownDevice accepts the devices listed with -device and those given an sshd with -device-ssh.
func (c *controller) knownDevice(id string) bool {
	if _, ok := c.deviceSSH[id]; ok {
		return true
	}
	for _, d := range c.devices {
		if d.ID == id {
			return true
		}
	}
	return false
}

// sessionReport splits "/api/sessions/{ticketId}/{kind}" in its escaped form,
// so that a ticket id holding "/" stays one segment; ok is false for any other path.
func sessionReport(escapedPath string) (ticketID, kind string, ok bool) {
	if !strings.HasPrefix(escapedPath, sessionsPrefix) {
		return "", "", false
	}
	escapedID, kind, found := strings.Cut(strings.TrimPrefix(escapedPath, sessionsPrefix), "/")
	if !found || (kind != reportHostKey && kind != reportMismatch) {
		return "", "", false
	}
	ticketID, err := url.PathUnescape(escapedID)
	if err != nil || ticketID == "" {
		return "", "", false
	}
	return ticketID, kind, true
}

// reportHostKey returns the handler of one host-key report. A first key
// pins the device; a mismatch report never changes the pin.
func (c *controller) reportHostKey(ticketID, kind string) func(http.ResponseWriter, []byte) {
	return func(w http.ResponseWriter, body []byte) {
		deviceID, ok := c.tickets.deviceOf(ticketID)
		if !ok {
			writeError(w, http.StatusNotFound, "unknown ticket")
			return
		}
		var report hostKeyReport
		if err := json.Unmarshal(body, &report); err != nil {
			writeError(w, http.StatusBadRequest, "invalid JSON body: "+err.Error())
			return
		}
		// A line end after the key is not part of it.
		key := strings.TrimSpace(report.OpenSSH)
		if err := checkAuthorizedKey(key); err != nil {
			writeError(w, http.StatusBadRequest, "openssh is not an OpenSSH public key: "+err.Error())
			return
		}
		c.hostKeyLog.printf("%s %s %s", kind, deviceID, key)
		if c.ticketMode == ticketHostKeyFail {
			writeError(w, http.StatusInternalServerError, "host key store unavailable")
			return
		}
		if kind == reportHostKey {
			c.pins.pinIfNone(deviceID, key)
		}
		writeJSON(w, http.StatusOK, struct{}{})
	}
}

package main

import (
	"errors"
	"strings"
	"sync"

	"golang.org/x/crypto/ssh"
)

// hostKeyPins holds the pinned SSH host key of each device, as authorized-key text.
type hostKeyPins struct {
	mu       sync.Mutex
	byDevice map[string]string
}

func newHostKeyPins(initial map[string]string) *hostKeyPins {
	p := &hostKeyPins{byDevice: map[string]string{}}
	for d, k := range initial {
		p.byDevice[d] = k
	}
	return p
}

// pinIfNone records key for deviceID unless the device already has a pin:
// a changed key must never replace the one first seen.
func (p *hostKeyPins) pinIfNone(deviceID, key string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if _, ok := p.byDevice[deviceID]; !ok {
		p.byDevice[deviceID] = key
	}
}

func (p *hostKeyPins) get(deviceID string) string {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.byDevice[deviceID]
}

// checkAuthorizedKey accepts exactly one public key line, so that a reported
// key stays one line of hostkeys.log.
func checkAuthorizedKey(text string) error {
	if strings.ContainsAny(text, "\r\n") {
		return errors.New("key must be one line")
	}
	if _, _, _, _, err := ssh.ParseAuthorizedKey([]byte(text)); err != nil {
		return err
	}
	return nil
}

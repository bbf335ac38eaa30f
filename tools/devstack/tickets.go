package main

import (
	"crypto/rand"
	"encoding/base64"
	"fmt"
	"sync"
	"time"
)

// ticketValidity is how long a session ticket, and the certificate issued
// with it, stays usable.
const ticketValidity = 5 * time.Minute

// ticket admits one terminal stream at the Gateway to the device it was issued for.
type ticket struct {
	id       string
	token    string // the credential the agent presents in its session header
	deviceID string
	issued   time.Time
	expires  time.Time
}

// ticketStore is shared by the Controller, which issues tickets, and the
// Gateway, which redeems them once.
type ticketStore struct {
	now func() time.Time

	mu sync.Mutex
	// Tickets not yet redeemed, by token.
	unused map[string]ticket
	// Device of every ticket ever issued, by ticket id: host-key reports
	// arrive after the ticket has been redeemed.
	devices map[string]string
}

func newTicketStore(now func() time.Time) *ticketStore {
	return &ticketStore{now: now, unused: map[string]ticket{}, devices: map[string]string{}}
}

// issue makes a ticket for deviceID with a random id and token.
func (s *ticketStore) issue(deviceID string) (ticket, error) {
	id, err := newID()
	if err != nil {
		return ticket{}, err
	}
	token, err := randomToken()
	if err != nil {
		return ticket{}, err
	}
	now := s.now()
	t := ticket{id: id, token: token, deviceID: deviceID, issued: now, expires: now.Add(ticketValidity)}
	s.add(t)
	return t, nil
}

func (s *ticketStore) add(t ticket) {
	s.mu.Lock()
	defer s.mu.Unlock()
	now := s.now()
	for token, old := range s.unused {
		if !now.Before(old.expires) {
			delete(s.unused, token)
		}
	}
	s.unused[t.token] = t
	s.devices[t.id] = t.deviceID
}

// redeem uses up the ticket with this token and returns its device; false
// for a token never issued, already used or expired.
func (s *ticketStore) redeem(token string) (string, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	t, ok := s.unused[token]
	delete(s.unused, token)
	if !ok || !s.now().Before(t.expires) {
		return "", false
	}
	return t.deviceID, true
}

// deviceOf returns the device of the ticket with this id.
func (s *ticketStore) deviceOf(id string) (string, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	d, ok := s.devices[id]
	return d, ok
}

// randomToken returns 32 random bytes as URL-safe text.
func randomToken() (string, error) {
	var b [32]byte
	if _, err := rand.Read(b[:]); err != nil {
		return "", fmt.Errorf("random token: %w", err)
	}
	return base64.RawURLEncoding.EncodeToString(b[:]), nil
}

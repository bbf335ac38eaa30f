package main

import (
	"sync"
	"testing"
	"time"
)

// fakeClock is a clock the test moves by hand.
type fakeClock struct {
	mu  sync.Mutex
	now time.Time
}

func (c *fakeClock) Now() time.Time {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.now
}

func (c *fakeClock) set(now time.Time) {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.now = now
}

func TestTicketRedemption(t *testing.T) {
	tests := []struct {
		name string
		// How long after issue each redemption happens, in order.
		after []time.Duration
		want  []bool
	}{
		{"once", []time.Duration{0}, []bool{true}},
		{"twice", []time.Duration{0, 0}, []bool{true, false}},
		{"just before expiry", []time.Duration{ticketValidity - time.Nanosecond}, []bool{true}},
		{"at expiry", []time.Duration{ticketValidity}, []bool{false}},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			clock := &fakeClock{now: time.Unix(1_700_000_000, 0)}
			store := newTicketStore(clock.Now)
			issued, err := store.issue("dev-1")
			if err != nil {
				t.Fatal(err)
			}
			for i, after := range tt.after {
				clock.set(issued.issued.Add(after))
				device, ok := store.redeem(issued.token)
				if ok != tt.want[i] || (ok && device != "dev-1") {
					t.Errorf("redemption %d: %q, %v; want %v", i, device, ok, tt.want[i])
				}
			}
			// Reports about the session come after the ticket is used up, or gone.
			if d, ok := store.deviceOf(issued.id); !ok || d != "dev-1" {
				t.Errorf("deviceOf(id) = %q, %v", d, ok)
			}
		})
	}
}

func TestTicketTokensAreNotIDs(t *testing.T) {
	store := newTicketStore(time.Now)
	issued, err := store.issue("dev-1")
	if err != nil {
		t.Fatal(err)
	}
	if _, ok := store.redeem(issued.id); ok {
		t.Error("a ticket id redeemed as a token")
	}
	if _, ok := store.deviceOf(issued.token); ok {
		t.Error("a token found as a ticket id")
	}
}

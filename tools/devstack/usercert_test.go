package main

import (
	"os"
	"path/filepath"
	"strings"
	"testing"
)

func setupUserCA(o *options) (*userCA, error) {
	return setupCA(o, "user CA", loadOrNewUserCA, newUserCA)
}

// A devstack restarted with -ca-dir at its old state directory keeps its user CA.
func TestUserCASurvivesRestart(t *testing.T) {
	state := t.TempDir()
	first, err := setupUserCA(&options{stateDir: state})
	if err != nil {
		t.Fatal(err)
	}
	pubPath := filepath.Join(state, userCAPubFile)
	pub, err := os.ReadFile(pubPath)
	if err != nil || string(pub) != first.authorizedKey()+"\n" || !strings.HasPrefix(string(pub), "ssh-ed25519 ") {
		t.Fatalf("user_ca.pub %q, %v", pub, err)
	}
	if info, err := os.Stat(filepath.Join(state, userCAKeyFile)); err != nil || info.Mode().Perm() != 0o600 {
		t.Errorf("user_ca: %v, %v; want mode 0600", info.Mode(), err)
	}
	again, err := setupUserCA(&options{stateDir: state, caDir: state})
	if err != nil {
		t.Fatal(err)
	}
	if again.authorizedKey() != first.authorizedKey() {
		t.Error("the restarted devstack made a new user CA")
	}

	// A CA directory from before there were sessions gets a user CA of its own.
	fresh, err := setupUserCA(&options{stateDir: t.TempDir(), caDir: t.TempDir()})
	if err != nil || fresh.authorizedKey() == first.authorizedKey() {
		t.Errorf("without user_ca: %v", err)
	}

	other, err := newUserCA()
	if err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(pubPath, []byte(other.authorizedKey()+"\n"), 0o644); err != nil {
		t.Fatal(err)
	}
	if _, err := loadOrNewUserCA(state); err == nil || !strings.Contains(err.Error(), "does not match") {
		t.Errorf("a mismatched pair loaded: %v", err)
	}
}

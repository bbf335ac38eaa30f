package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/x509"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"path/filepath"
	"strings"
	"time"

	"golang.org/x/crypto/ssh"
)

// userCA signs the OpenSSH user certificates of session tickets. Devices'
// sshd trusts it through user_ca.pub (TrustedUserCAKeys).
type userCA struct {
	key    ed25519.PrivateKey
	signer ssh.Signer
}

const (
	userCAKeyFile = "user_ca"
	userCAPubFile = "user_ca.pub"
)

// certSkew is how far back a user certificate's validity starts, for a device
// whose clock runs a little behind.
const certSkew = time.Minute

func newUserCA() (*userCA, error) {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return nil, fmt.Errorf("generate user CA key: %w", err)
	}
	return userCAFromKey(key)
}

func userCAFromKey(key ed25519.PrivateKey) (*userCA, error) {
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		return nil, fmt.Errorf("user CA signer: %w", err)
	}
	return &userCA{key: key, signer: signer}, nil
}

// loadOrNewUserCA reuses the user CA in dir so that devices set up before a
// restart keep trusting it; a dir without one (a CA made before there were
// sessions) gets a fresh one.
func loadOrNewUserCA(dir string) (*userCA, error) {
	keyPEM, err := os.ReadFile(filepath.Join(dir, userCAKeyFile))
	if errors.Is(err, fs.ErrNotExist) {
		return newUserCA()
	}
	if err != nil {
		return nil, fmt.Errorf("read user CA key: %w", err)
	}
	block, _ := pem.Decode(keyPEM)
	if block == nil {
		return nil, errors.New("user CA key: no PEM block")
	}
	parsed, err := x509.ParsePKCS8PrivateKey(block.Bytes)
	if err != nil {
		return nil, fmt.Errorf("user CA key: %w", err)
	}
	key, ok := parsed.(ed25519.PrivateKey)
	if !ok {
		return nil, errors.New("user CA key is not Ed25519")
	}
	ca, err := userCAFromKey(key)
	if err != nil {
		return nil, err
	}
	// Catch a mismatched pair here rather than as a refused login at a device.
	pubText, err := os.ReadFile(filepath.Join(dir, userCAPubFile))
	if err != nil {
		return nil, fmt.Errorf("read user CA public key: %w", err)
	}
	if !bytes.Equal(bytes.TrimSpace(pubText), []byte(ca.authorizedKey())) {
		return nil, errors.New("user CA key does not match user_ca.pub")
	}
	return ca, nil
}

// authorizedKey is the CA's public key as one authorized_keys line, without the newline.
func (ca *userCA) authorizedKey() string {
	return strings.TrimSuffix(string(ssh.MarshalAuthorizedKey(ca.signer.PublicKey())), "\n")
}

// writeFiles stores the CA in dir: the public key as sshd reads it, the
// private key (PKCS#8) owner-only.
func (ca *userCA) writeFiles(dir string) error {
	keyDER, err := x509.MarshalPKCS8PrivateKey(ca.key)
	if err != nil {
		return fmt.Errorf("encode user CA key: %w", err)
	}
	keyPath := filepath.Join(dir, userCAKeyFile)
	if err := os.WriteFile(keyPath, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}), 0o600); err != nil {
		return err
	}
	// WriteFile keeps the mode of an existing file; force it.
	if err := os.Chmod(keyPath, 0o600); err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(dir, userCAPubFile), []byte(ca.authorizedKey()+"\n"), 0o644)
}

// signUserCert certifies key for logging in as principal from validAfter
// until validBefore. sshd allocates a pty only with "permit-pty".
func (ca *userCA) signUserCert(key ssh.PublicKey, principal, keyID string, validAfter, validBefore time.Time) (*ssh.Certificate, error) {
	var serial [8]byte
	if _, err := rand.Read(serial[:]); err != nil {
		return nil, fmt.Errorf("random serial: %w", err)
	}
	cert := &ssh.Certificate{
		Key:             key,
		Serial:          binary.BigEndian.Uint64(serial[:]),
		CertType:        ssh.UserCert,
		KeyId:           keyID,
		ValidPrincipals: []string{principal},
		ValidAfter:      uint64(validAfter.Unix()),
		ValidBefore:     uint64(validBefore.Unix()),
		Permissions:     ssh.Permissions{Extensions: map[string]string{"permit-pty": ""}},
	}
	if err := cert.SignCert(rand.Reader, ca.signer); err != nil {
		return nil, fmt.Errorf("sign user certificate: %w", err)
	}
	return cert, nil
}

// gopeer moves data between two hashicorp/yamux sessions over loopback TLS, as the throughput
// benchmark does with ours, and prints the rate:
//
//	gopeer -bytes N -streams K -window W -chunk C [-tls=false]
//	  prints "mib_per_s R cpu_s C cipher NAME" (C: CPU seconds of the whole process during
//	  the transfer), or "error: ..." and exits 1
//
// The client opens K streams and writes N/K bytes on each (the first opened take the
// remainder) in writes of C bytes; the server reads them in reads of C bytes and checks every
// byte against the pattern of pattern.cpp, so that a broken transfer cannot look fast.
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

func main() {
	bytes := flag.Int64("bytes", 1<<30, "bytes to move in all")
	streams := flag.Int("streams", 1, "concurrent streams")
	window := flag.Uint("window", 256*1024, "receive window per stream")
	chunk := flag.Int("chunk", 64*1024, "bytes per write and per read")
	useTLS := flag.Bool("tls", true, "TLS over the TCP connection")
	flag.Parse()
	result, err := run(*bytes, *streams, uint32(*window), *chunk, *useTLS)
	if err != nil {
		fmt.Println("error:", err)
		os.Exit(1)
	}
	fmt.Printf("mib_per_s %.3f cpu_s %.3f cipher %s\n", result.mibPerS, result.cpuSeconds,
		result.cipher)
}

// selfSigned is a throw-away P-256 certificate for 127.0.0.1, as the C++ side uses.
func selfSigned() (tls.Certificate, *x509.CertPool, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	template := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	parsed, err := x509.ParseCertificate(der)
	if err != nil {
		return tls.Certificate{}, nil, err
	}
	roots := x509.NewCertPool()
	roots.AddCert(parsed)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, roots, nil
}

func yamuxConfig(window uint32) *yamux.Config {
	config := yamux.DefaultConfig()
	config.MaxStreamWindowSize = window
	config.LogOutput = io.Discard
	return config
}

// share is what stream i carries of total bytes split over n streams.
func share(total int64, n, i int) int64 {
	s := total / int64(n)
	if int64(i) < total%int64(n) {
		s++
	}
	return s
}

type result struct {
	mibPerS    float64
	cpuSeconds float64
	cipher     string
}

// cpuTime is the CPU time of all the process's threads so far, in seconds.
func cpuTime() float64 {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	seconds := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	return seconds(usage.Utime) + seconds(usage.Stime)
}

func run(total int64, streams int, window uint32, chunk int, useTLS bool) (result, error) {
	cert, roots, err := selfSigned()
	if err != nil {
		return result{}, err
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return result{}, err
	}
	defer listener.Close()
	if useTLS {
		listener = tls.NewListener(listener, &tls.Config{
			Certificates: []tls.Certificate{cert},
			MinVersion:   tls.VersionTLS12,
		})
	}

	serverDone := make(chan error, 1)
	var finished time.Time
	var finishedCPU float64
	go func() {
		serverDone <- serve(listener, total, streams, window, chunk, &finished, &finishedCPU)
	}()

	conn, err := net.Dial("tcp", listener.Addr().String())
	if err != nil {
		return result{}, err
	}
	cipher := "none"
	if useTLS {
		tlsConn := tls.Client(conn, &tls.Config{
			RootCAs:    roots,
			ServerName: "127.0.0.1",
			MinVersion: tls.VersionTLS12,
		})
		if err := tlsConn.Handshake(); err != nil {
			return result{}, err
		}
		cipher = tls.CipherSuiteName(tlsConn.ConnectionState().CipherSuite)
		conn = tlsConn
	}
	session, err := yamux.Client(conn, yamuxConfig(window))
	if err != nil {
		return result{}, err
	}
	defer session.Close()

	start := time.Now()
	startCPU := cpuTime()
	writeErrs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func() { writeErrs <- send(session, total, streams, chunk) }()
	}
	// The server's verdict first: a fault it finds also fails the writers, less clearly.
	if err := <-serverDone; err != nil {
		return result{}, err
	}
	for i := 0; i < streams; i++ {
		if err := <-writeErrs; err != nil {
			return result{}, err
		}
	}
	seconds := finished.Sub(start).Seconds()
	return result{float64(total) / (1 << 20) / seconds, finishedCPU - startCPU, cipher}, nil
}

func send(session *yamux.Session, total int64, streams, chunk int) error {
	stream, err := session.OpenStream()
	if err != nil {
		return err
	}
	seed := streamIndex(stream.StreamID())
	size := share(total, streams, int(seed))
	buffer := make([]byte, chunk)
	for offset := int64(0); offset < size; {
		n := int64(chunk)
		if size-offset < n {
			n = size - offset
		}
		fillPattern(buffer[:n], uint64(offset), seed)
		if _, err := stream.Write(buffer[:n]); err != nil {
			return err
		}
		offset += n
	}
	return stream.Close()
}

func serve(listener net.Listener, total int64, streams int, window uint32, chunk int,
	finished *time.Time, finishedCPU *float64) error {
	conn, err := listener.Accept()
	if err != nil {
		return err
	}
	session, err := yamux.Server(conn, yamuxConfig(window))
	if err != nil {
		return err
	}
	defer session.Close()
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		stream, err := session.AcceptStream()
		if err != nil {
			return err
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			errs <- receive(stream, total, streams, chunk)
		}()
	}
	wg.Wait()
	*finished = time.Now()
	*finishedCPU = cpuTime()
	close(errs)
	for err := range errs {
		if err != nil {
			return err
		}
	}
	return nil
}

// streamIndex numbers the client's streams 0, 1, 2, ... in the order they were opened: each
// stream's pattern seed and its share of the data.
func streamIndex(id uint32) uint64 { return uint64(id-1) / 2 }

// receive reads one stream to its end in reads of up to chunk bytes, checking each full
// buffer.
func receive(stream *yamux.Stream, total int64, streams, chunk int) error {
	defer stream.Close()
	seed := streamIndex(stream.StreamID())
	buffer := make([]byte, chunk)
	var offset int64
	filled := 0
	for {
		n, err := stream.Read(buffer[filled:])
		filled += n
		if filled == len(buffer) || (errors.Is(err, io.EOF) && filled > 0) {
			if !checkPattern(buffer[:filled], uint64(offset), seed) {
				return fmt.Errorf("stream %d: wrong bytes near offset %d", seed, offset)
			}
			offset += int64(filled)
			filled = 0
		}
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return err
		}
	}
	if want := share(total, streams, int(seed)); offset != want {
		return fmt.Errorf("stream %d: %d bytes, want %d", seed, offset, want)
	}
	return nil
}

// Byte i of stream s is byte i%8 of the little-endian word (i/8) + s<<40; offset is a
// multiple of 8.
func patternWord(index, seed uint64) uint64 { return index + seed<<40 }

func fillPattern(data []byte, offset, seed uint64) {
	index := offset / 8
	var word [8]byte
	for len(data) >= 8 {
		binary.LittleEndian.PutUint64(data, patternWord(index, seed))
		data = data[8:]
		index++
	}
	binary.LittleEndian.PutUint64(word[:], patternWord(index, seed))
	copy(data, word[:])
}

func checkPattern(data []byte, offset, seed uint64) bool {
	index := offset / 8
	for len(data) >= 8 {
		if binary.LittleEndian.Uint64(data) != patternWord(index, seed) {
			return false
		}
		data = data[8:]
		index++
	}
	var word [8]byte
	binary.LittleEndian.PutUint64(word[:], patternWord(index, seed))
	for i := range data {
		if data[i] != word[i] {
			return false
		}
	}
	return true
}

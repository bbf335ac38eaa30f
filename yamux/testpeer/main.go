// testpeer is the independent yamux peer of the interop tests.
//
//	testpeer server         listens on loopback, prints "port N", serves one connection: each
//	                        stream starts with one command byte (see serveStream)
//	testpeer client PORT STREAMS BYTES
//	                        opens STREAMS streams at once, each sends BYTES bytes of its own
//	                        pattern, checks the echo and closes; prints "ok"
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"

	"github.com/hashicorp/yamux"
)

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "server" {
		serve()
		return
	}
	if len(os.Args) == 5 && os.Args[1] == "client" {
		streams, _ := strconv.Atoi(os.Args[3])
		size, _ := strconv.Atoi(os.Args[4])
		if err := runClient(os.Args[2], streams, size); err != nil {
			fmt.Println("error:", err)
			os.Exit(1)
		}
		fmt.Println("ok")
		return
	}
	fmt.Fprintln(os.Stderr, "usage: testpeer server | testpeer client PORT STREAMS BYTES")
	os.Exit(2)
}

func serve() {
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Printf("port %d\n", listener.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	conn, err := listener.Accept()
	if err != nil {
		panic(err)
	}
	session, err := yamux.Server(conn, yamux.DefaultConfig())
	if err != nil {
		panic(err)
	}
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			return
		}
		go serveStream(session, stream)
	}
}

// Commands: 'e' echoes until EOF and half-closes; 'g' sends go-away and then echoes;
// 'o' opens a stream back to us that echoes; 's' never reads (its window fills);
// 'q' closes the whole session.
func serveStream(session *yamux.Session, stream *yamux.Stream) {
	command := make([]byte, 1)
	if _, err := io.ReadFull(stream, command); err != nil {
		return
	}
	switch command[0] {
	case 'e':
		io.Copy(stream, stream)
		stream.Close()
	case 'g':
		session.GoAway()
		io.Copy(stream, stream)
		stream.Close()
	case 'o':
		back, err := session.OpenStream()
		if err != nil {
			return
		}
		io.Copy(back, back)
		back.Close()
		stream.Close()
	case 's':
		select {}
	case 'q':
		session.Close()
	}
}

func pattern(seed, size int) []byte {
	data := make([]byte, size)
	state := uint32(seed)*2654435761 + 1
	for i := range data {
		state = state*1664525 + 1013904223
		data[i] = byte(state >> 24)
	}
	return data
}

func runClient(port string, streams, size int) error {
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		return err
	}
	session, err := yamux.Client(conn, yamux.DefaultConfig())
	if err != nil {
		return err
	}
	defer session.Close()
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs <- echoOnce(session, i, size)
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			return err
		}
	}
	return nil
}

func echoOnce(session *yamux.Session, seed, size int) error {
	stream, err := session.OpenStream()
	if err != nil {
		return err
	}
	want := pattern(seed, size)
	go func() {
		w := bufio.NewWriter(stream)
		w.Write(want)
		w.Flush()
	}()
	// This library's Read reports EOF after our own half-close whenever its buffer is empty,
	// so the whole echo is read before closing our side.
	got := make([]byte, size)
	if _, err := io.ReadFull(stream, got); err != nil {
		return fmt.Errorf("stream %d: %v", seed, err)
	}
	if !bytes.Equal(got, want) {
		return fmt.Errorf("stream %d: echo differs", seed)
	}
	return stream.Close()
}

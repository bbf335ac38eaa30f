package main

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
)

// Frames on the tunnel's streams: a 4-byte big-endian body length, then the
// body, one JSON object.

// maxFrameBytes bounds a frame body, in both directions.
const maxFrameBytes = 65536

// readFrame returns the next frame's body. A length above the bound is
// refused before any of the body is read.
func readFrame(r io.Reader) ([]byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, fmt.Errorf("read frame length: %w", err)
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > maxFrameBytes {
		return nil, fmt.Errorf("frame too large (%d bytes)", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF // the length came without its body
		}
		return nil, fmt.Errorf("read frame body: %w", err)
	}
	return body, nil
}

// writeFrame sends body as one frame in a single write.
func writeFrame(w io.Writer, body []byte) error {
	if len(body) > maxFrameBytes {
		return fmt.Errorf("frame too large (%d bytes)", len(body))
	}
	frame := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	_, err := w.Write(append(frame, body...))
	return err
}

// headerAck answers a terminal stream's header; encoding/json keeps the
// members in this order.
type headerAck struct {
	OK     bool   `json:"ok"`
	Reason string `json:"reason,omitempty"`
}

func writeHeaderAck(w io.Writer, ack headerAck) error {
	body, err := json.Marshal(ack)
	if err != nil {
		return err
	}
	return writeFrame(w, body)
}

package main

import (
	"fmt"
	"os"
	"sync"
)

// lineLog appends one line per event to a file. Each line is written at once
// (an os.File does not buffer), so a test polling the file sees an event as
// soon as it has happened.
type lineLog struct {
	mu   sync.Mutex
	file *os.File
}

func openLineLog(path string) (*lineLog, error) {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o644)
	if err != nil {
		return nil, err
	}
	return &lineLog{file: f}, nil
}

func (l *lineLog) Close() error { return l.file.Close() }

// printf writes one line; the newline is added here.
func (l *lineLog) printf(format string, args ...interface{}) {
	l.mu.Lock()
	defer l.mu.Unlock()
	fmt.Fprintf(l.file, format+"\n", args...)
}

package main

import (
	"fmt"
	"net/http"
	"os"
)

// requestLog records every request twice: "devstack: METHOD PATH STATUS" on
// stderr for people, and "METHOD PATH" in requests.log so a test can check
// whether a request was made. Headers and bodies are never logged, so the
// session token cannot leak into either.
type requestLog struct {
	*lineLog
}

func openRequestLog(path string) (*requestLog, error) {
	l, err := openLineLog(path)
	if err != nil {
		return nil, err
	}
	return &requestLog{l}, nil
}

// wrap logs around next. The escaped path keeps a "%0A" in a request from
// breaking the one-line-per-request format.
func (l *requestLog) wrap(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		path := r.URL.EscapedPath()
		// Written before handling, so the line is there once the client has an answer.
		l.printf("%s %s", r.Method, path)

		sw := &statusWriter{ResponseWriter: w, status: http.StatusOK}
		next.ServeHTTP(sw, r)
		fmt.Fprintf(os.Stderr, "devstack: %s %s %d\n", r.Method, path, sw.status)
	})
}

// statusWriter remembers the status code for the log line.
type statusWriter struct {
	http.ResponseWriter
	status      int
	wroteHeader bool
}

func (w *statusWriter) WriteHeader(code int) {
	if !w.wroteHeader {
		w.status, w.wroteHeader = code, true
	}
	w.ResponseWriter.WriteHeader(code)
}

func (w *statusWriter) Write(b []byte) (int, error) {
	w.wroteHeader = true
	return w.ResponseWriter.Write(b)
}

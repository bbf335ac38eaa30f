package main

import (
	"reflect"
	"strings"
	"testing"
)

func TestSessionFlags(t *testing.T) {
	key := "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl host"
	base := []string{"-state-dir", "/tmp/x", "-token", "tok", "-identity", "alice"}
	tests := []struct {
		name    string
		args    []string
		errText string // "" for flags that parse
		ssh     map[string]string
		pins    map[string]string
	}{
		{"repeated", []string{"-device-ssh", "dev-1=127.0.0.1:2201", "-device-ssh", "dev-2=[::1]:22",
			"-pin", "dev-1=" + key, "-ticket-mode", "no-cert"}, "",
			map[string]string{"dev-1": "127.0.0.1:2201", "dev-2": "[::1]:22"}, map[string]string{"dev-1": key}},
		{"unknown ticket mode", []string{"-ticket-mode", "sometimes"}, `unknown -ticket-mode "sometimes"`, nil, nil},
		{"address without id", []string{"-device-ssh", "127.0.0.1:22"}, "bad flags", nil, nil},
		{"address without port", []string{"-device-ssh", "dev-1=127.0.0.1"}, "bad flags", nil, nil},
		{"pin that is no key", []string{"-pin", "dev-1=ssh-ed25519 AAAA"}, "bad flags", nil, nil},
	}
	for _, tt := range tests {
		t.Run(tt.name, func(t *testing.T) {
			o, err := parseFlags(append(append([]string{}, base...), tt.args...))
			if tt.errText != "" {
				if err == nil || !strings.Contains(err.Error(), tt.errText) {
					t.Errorf("error %v, want %q", err, tt.errText)
				}
				return
			}
			if err != nil {
				t.Fatal(err)
			}
			if !reflect.DeepEqual(o.deviceSSH.byID, tt.ssh) || !reflect.DeepEqual(o.pins.byID, tt.pins) {
				t.Errorf("-device-ssh %v, -pin %v", o.deviceSSH.byID, o.pins.byID)
			}
		})
	}
}

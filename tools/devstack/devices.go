package main

import (
	"fmt"
	"strconv"
	"strings"
)

// device is one entry of GET /api/devices, in the Controller's member names.
type device struct {
	ID             string `json:"id"`
	Name           string `json:"name"`
	OS             string `json:"os"`
	ObservedStatus string `json:"observed_status"`
	SSHEnabled     bool   `json:"ssh_enabled"`
	RDPEnabled     bool   `json:"rdp_enabled"`
}

// deviceList collects repeated -device flags.
type deviceList []device

func (l *deviceList) String() string {
	if l == nil {
		return ""
	}
	ids := make([]string, len(*l))
	for i, d := range *l {
		ids[i] = d.ID
	}
	return strings.Join(ids, " ")
}

// Set parses "id,name,os,observed_status,ssh_enabled,rdp_enabled".
func (l *deviceList) Set(v string) error {
	f := strings.Split(v, ",")
	if len(f) != 6 {
		return fmt.Errorf("want id,name,os,observed_status,ssh_enabled,rdp_enabled; got %d fields", len(f))
	}
	ssh, err := strconv.ParseBool(f[4])
	if err != nil {
		return fmt.Errorf("ssh_enabled: %w", err)
	}
	rdp, err := strconv.ParseBool(f[5])
	if err != nil {
		return fmt.Errorf("rdp_enabled: %w", err)
	}
	*l = append(*l, device{ID: f[0], Name: f[1], OS: f[2], ObservedStatus: f[3], SSHEnabled: ssh, RDPEnabled: rdp})
	return nil
}

package main

import (
	"fmt"
	"sort"
	"strings"
)

// assignments collects repeated "id=value" flags; check vets each value.
// A later flag for the same id wins, as with any repeated flag.
type assignments struct {
	byID  map[string]string
	check func(value string) error
}

func (a *assignments) String() string {
	if a == nil {
		return ""
	}
	ids := make([]string, 0, len(a.byID))
	for id := range a.byID {
		ids = append(ids, id)
	}
	sort.Strings(ids)
	return strings.Join(ids, " ")
}

// Set splits at the first "=": ids have none, values (base64 keys) may.
func (a *assignments) Set(v string) error {
	id, value, ok := strings.Cut(v, "=")
	if !ok || id == "" || value == "" {
		return fmt.Errorf("want id=value, got %q", v)
	}
	if err := a.check(value); err != nil {
		return fmt.Errorf("%s: %w", id, err)
	}
	if a.byID == nil {
		a.byID = map[string]string{}
	}
	a.byID[id] = value
	return nil
}

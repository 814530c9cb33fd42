// The Go library's own reader and writer of BoltDB files, for the tests of our implementation of
// the format: it writes a file from a script, or prints everything a file holds and the result
// of the library's consistency check. Built by the tests in GOPATH mode from Debian's packages
// (golang-go, golang-github-coreos-bbolt-dev), without the network.
//
//	peer write FILE PAGESIZE SCRIPT
//	peer dump FILE
//
// A script has one operation a line, bucket paths as hexadecimal names joined by "." and keys
// and values in hexadecimal ("-" for an empty one):
//
//	bucket PATH            creates the bucket (and those above it) when missing
//	put PATH KEY VALUE
//	del PATH KEY
//	delbucket PATH         removes the last bucket of the path from the one above it
//	seq PATH N             sets the bucket's sequence
//	commit                 ends the transaction the lines before it make
//
// A dump prints "tx ID", then every bucket ("bucket PATH seq N") and value ("key PATH KEY
// VALUE") depth first in key order, then "check ok" or one "check ERROR" line per problem.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func unhex(s string) []byte {
	if s == "-" {
		return []byte{}
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		fail("bad hexadecimal %q", s)
	}
	return b
}

func enhex(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(2)
}

func bucketAt(tx *bolt.Tx, path string, create bool) *bolt.Bucket {
	var b *bolt.Bucket
	for i, name := range strings.Split(path, ".") {
		var err error
		switch {
		case i == 0 && create:
			b, err = tx.CreateBucketIfNotExists(unhex(name))
		case i == 0:
			b = tx.Bucket(unhex(name))
		case create:
			b, err = b.CreateBucketIfNotExists(unhex(name))
		default:
			b = b.Bucket(unhex(name))
		}
		if err != nil {
			fail("bucket %s: %v", path, err)
		}
		if b == nil {
			fail("no bucket %s", path)
		}
	}
	return b
}

func apply(tx *bolt.Tx, f []string) error {
	switch f[0] {
	case "bucket":
		bucketAt(tx, f[1], true)
		return nil
	case "put":
		return bucketAt(tx, f[1], false).Put(unhex(f[2]), unhex(f[3]))
	case "del":
		return bucketAt(tx, f[1], false).Delete(unhex(f[2]))
	case "delbucket":
		i := strings.LastIndex(f[1], ".")
		if i < 0 {
			return tx.DeleteBucket(unhex(f[1]))
		}
		return bucketAt(tx, f[1][:i], false).DeleteBucket(unhex(f[1][i+1:]))
	case "seq":
		n, err := strconv.ParseUint(f[2], 10, 64)
		if err != nil {
			return err
		}
		return bucketAt(tx, f[1], false).SetSequence(n)
	}
	return fmt.Errorf("unknown operation %q", f[0])
}

func write(path string, pageSize int, script string) {
	db, err := bolt.Open(path, 0o600, &bolt.Options{PageSize: pageSize, Timeout: 30 * time.Second})
	if err != nil {
		fail("open %s: %v", path, err)
	}
	f, err := os.Open(script)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	var ops [][]string
	in := bufio.NewScanner(f)
	in.Buffer(make([]byte, 1<<20), 1<<30)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 0 {
			continue
		}
		if f[0] != "commit" {
			ops = append(ops, f)
			continue
		}
		if err := db.Update(func(tx *bolt.Tx) error {
			for _, op := range ops {
				if err := apply(tx, op); err != nil {
					return fmt.Errorf("%v: %v", op, err)
				}
			}
			return nil
		}); err != nil {
			fail("%v", err)
		}
		ops = nil
	}
	if err := in.Err(); err != nil {
		fail("reading the script: %v", err)
	}
	if err := db.Close(); err != nil {
		fail("close: %v", err)
	}
}

func dumpBucket(out *bufio.Writer, path string, b *bolt.Bucket) {
	fmt.Fprintf(out, "bucket %s seq %d\n", path, b.Sequence())
	c := b.Cursor()
	for k, v := c.First(); k != nil; k, v = c.Next() {
		if v == nil {
			dumpBucket(out, path+"."+enhex(k), b.Bucket(k))
			continue
		}
		fmt.Fprintf(out, "key %s %s %s\n", path, enhex(k), enhex(v))
	}
}

func dump(path string) {
	// Opened for writing, as a writer would: the library loads the freelist, which the check
	// needs, only then. Opening writes nothing to an existing file.
	db, err := bolt.Open(path, 0o600, &bolt.Options{Timeout: 30 * time.Second})
	if err != nil {
		fail("open %s: %v", path, err)
	}
	out := bufio.NewWriter(os.Stdout)
	err = db.View(func(tx *bolt.Tx) error {
		fmt.Fprintf(out, "tx %d\n", tx.ID())
		if err := tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			dumpBucket(out, enhex(name), b)
			return nil
		}); err != nil {
			return err
		}
		ok := true
		for err := range tx.Check() {
			fmt.Fprintf(out, "check %v\n", err)
			ok = false
		}
		if ok {
			fmt.Fprintln(out, "check ok")
		}
		return nil
	})
	if err != nil {
		fail("read %s: %v", path, err)
	}
	out.Flush()
	db.Close()
}

func main() {
	switch {
	case len(os.Args) == 5 && os.Args[1] == "write":
		size, err := strconv.Atoi(os.Args[3])
		if err != nil {
			fail("bad page size %q", os.Args[3])
		}
		write(os.Args[2], size, os.Args[4])
	case len(os.Args) == 3 && os.Args[1] == "dump":
		dump(os.Args[2])
	default:
		fail("usage: peer write FILE PAGESIZE SCRIPT | peer dump FILE")
	}
}

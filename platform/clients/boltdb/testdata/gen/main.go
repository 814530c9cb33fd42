// Writes the database files that the reader's tests open, with the real on-disk library.
// Regenerate from this folder (Debian: golang-go and golang-github-coreos-bbolt-dev):
//
//	GOPATH=/usr/share/gocode GO111MODULE=off go run main.go ..
//
// Every value carries the 8-byte little-endian modification index in front of it, the layout in
// which the key-value back-end keeps values.
package main

import (
	"encoding/binary"
	"fmt"
	"log"
	"os"
	"path/filepath"
	"strings"

	bolt "go.etcd.io/bbolt"
)

var index uint64

func value(text string) []byte {
	index++
	v := make([]byte, 8, 8+len(text))
	binary.LittleEndian.PutUint64(v, index)
	return append(v, text...)
}

func write(path string, fill func(tx *bolt.Tx) error) {
	writeWith(path, nil, fill)
}

func writeWith(path string, options *bolt.Options, fill func(tx *bolt.Tx) error) {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0o600, options)
	if err != nil {
		log.Fatal(err)
	}
	if err := db.Update(fill); err != nil {
		log.Fatal(err)
	}
	if err := db.Close(); err != nil {
		log.Fatal(err)
	}
}

func put(b *bolt.Bucket, key, text string) error {
	return b.Put([]byte(key), value(text))
}

// A bucket of that name holding the pairs, in order.
func bucketWith(tx *bolt.Tx, name string, pairs [][2]string) (*bolt.Bucket, error) {
	b, err := tx.CreateBucket([]byte(name))
	if err != nil {
		return nil, err
	}
	for _, kv := range pairs {
		if err := put(b, kv[0], kv[1]); err != nil {
			return nil, err
		}
	}
	return b, nil
}

func main() {
	dir := "."
	if len(os.Args) > 1 {
		dir = os.Args[1]
	}

	// A few keys: the bucket is small enough to live inline in the root bucket's leaf.
	write(filepath.Join(dir, "small.db"), func(tx *bolt.Tx) error {
		if _, err := bucketWith(tx, "korvane", [][2]string{
			{"/korvane/backends/b1/servers/s1/url", "http://10.0.0.1:80"},
			{"/korvane/backends/b1/servers/s1/weight", "10"},
			{"/korvane/frontends/f1/backend", "b1"},
			{"/korvane/frontends/f1/empty", ""},
			{"/korvanex/other", "not below /korvane"},
		}); err != nil {
			return err
		}
		if _, err := bucketWith(tx, "other", [][2]string{
			{"/korvane/frontends/f1/backend", "from another bucket"},
		}); err != nil {
			return err
		}
		// A value without its index in front.
		broken, err := tx.CreateBucket([]byte("broken"))
		if err != nil {
			return err
		}
		return broken.Put([]byte("/korvane/short"), []byte("abc"))
	})

	// Enough keys for branch pages, a value that spans overflow pages, and a nested bucket
	// among the keys (which is not a key-value pair).
	write(filepath.Join(dir, "large.db"), func(tx *bolt.Tx) error {
		b, err := tx.CreateBucket([]byte("korvane"))
		if err != nil {
			return err
		}
		for i := 0; i < 200; i++ {
			key := fmt.Sprintf("/korvane/backends/b%03d/servers/s1/url", i)
			if err := put(b, key, fmt.Sprintf("http://10.0.%d.%d:8080", i/256, i%256)); err != nil {
				return err
			}
		}
		big := strings.Repeat("0123456789abcdef", 640) // 10 KiB: three 4 KiB pages
		if err := put(b, "/korvane/tls/t1/certificate/certfile", big); err != nil {
			return err
		}
		nested, err := b.CreateBucket([]byte("/korvane/nested"))
		if err != nil {
			return err
		}
		return put(nested, "inner", "inside a nested bucket")
	})

	// Small pages, and a file only as long as its pages, for the fuzz corpus: an inline bucket,
	// and a bucket with branch pages and an overflow value.
	small := &bolt.Options{PageSize: 512, NoGrowSync: true}
	writeWith(filepath.Join(dir, "file_corpus", "inline.db"), small, func(tx *bolt.Tx) error {
		b, err := tx.CreateBucket([]byte("korvane"))
		if err != nil {
			return err
		}
		return put(b, "/korvane/a", "1")
	})
	writeWith(filepath.Join(dir, "file_corpus", "branches.db"), small, func(tx *bolt.Tx) error {
		b, err := tx.CreateBucket([]byte("korvane"))
		if err != nil {
			return err
		}
		for i := 0; i < 40; i++ {
			if err := put(b, fmt.Sprintf("/korvane/k%02d", i), "value"); err != nil {
				return err
			}
		}
		if err := put(b, "/korvane/big", strings.Repeat("x", 1500)); err != nil {
			return err
		}
		_, err = b.CreateBucket([]byte("/korvane/nested"))
		return err
	})

	// Pages freed by removals, in the freelist page, and a nested bucket on pages of its own;
	// the same once more with the freelist left out of the file, so that a writer has to find
	// the free pages itself.
	for name, noSync := range map[string]bool{"freelist.db": false, "nofreelist.db": true} {
		options := &bolt.Options{PageSize: 512, NoGrowSync: true, NoFreelistSync: noSync}
		writeWith(filepath.Join(dir, "file_corpus", name), options, func(tx *bolt.Tx) error {
			b, err := tx.CreateBucket([]byte("korvane"))
			if err != nil {
				return err
			}
			nested, err := b.CreateBucket([]byte("/korvane/nested"))
			if err != nil {
				return err
			}
			for i := 0; i < 60; i++ {
				if err := put(b, fmt.Sprintf("/korvane/k%02d", i), "value"); err != nil {
					return err
				}
				if err := put(nested, fmt.Sprintf("n%02d", i), strings.Repeat("n", 40)); err != nil {
					return err
				}
			}
			return nil
		})
		db, err := bolt.Open(filepath.Join(dir, "file_corpus", name), 0o600, options)
		if err != nil {
			log.Fatal(err)
		}
		if err := db.Update(func(tx *bolt.Tx) error {
			b := tx.Bucket([]byte("korvane"))
			for i := 0; i < 50; i++ {
				if err := b.Delete([]byte(fmt.Sprintf("/korvane/k%02d", i))); err != nil {
					return err
				}
			}
			return nil
		}); err != nil {
			log.Fatal(err)
		}
		if err := db.Close(); err != nil {
			log.Fatal(err)
		}
	}

	// A small configuration tree for the BoltDB provider's tests: one backend, one routed
	// frontend.
	write(filepath.Join(dir, "provider.db"), func(tx *bolt.Tx) error {
		_, err := bucketWith(tx, "korvane", [][2]string{
			{"/korvane/backends/b1/servers/s1/url", "http://127.0.0.1:8081"},
			{"/korvane/backends/b1/servers/s1/weight", "3"},
			{"/korvane/frontends/f1/backend", "b1"},
			{"/korvane/frontends/f1/entrypoints", "http"},
			{"/korvane/frontends/f1/routes/r1/rule", "Host:bolt.example"},
		})
		return err
	})

	// No bucket of the expected name.
	write(filepath.Join(dir, "nobucket.db"), func(tx *bolt.Tx) error {
		_, err := bucketWith(tx, "other", [][2]string{{"/korvane/frontends/f1/backend", "b1"}})
		return err
	})
}

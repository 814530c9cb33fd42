# The two entry points of the README: `make run` and `make test`. Both install what is missing,
# configure, build and then run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-uring run run-harness clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# The HTTP layer's tests on the io_uring build of the workers (the other back-end of Asio).
URING_BUILD ?= build-uring
test-uring: deps
	cmake -S . -B $(URING_BUILD) -G Ninja -DQV_IO_URING=ON $(CMAKE_FLAGS)
	cmake --build $(URING_BUILD) -j $(JOBS) --target platform_http_core_test \
	  platform_http_server_test platform_http_server_integration platform_http_client_test \
	  platform_http_proxy_test platform_http_proxy_integration
	set -e; for t in core/test server/test server/integration client/test proxy/test \
	    proxy/integration; do \
	  room=$${t%/*}; (cd platform/http/$$room && \
	    $(CURDIR)/$(URING_BUILD)/platform/http/$$room/platform_http_$${room}_$${t#*/}); \
	done

# Without ARGS: a one-node cluster on loopback serving examples/ from an etcd, in front of two
# demo backends (Ctrl-C stops it); with ARGS: the quorvessa executable with those words.
run: build
ifeq ($(strip $(ARGS)),)
	./examples/cluster.sh $(BUILD)
else
	./$(BUILD)/pkg/cmd/quorvessa/quorvessa $(ARGS)
endif

# The engine alone, through its harness, on the same examples (no cluster).
run-harness: build
	./examples/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

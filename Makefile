# The two entry points of the README: `make run` and `make test`. Both install what is missing,
# configure, build and then run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

run: build
	./$(BUILD)/pkg/cmd/quorvessa/quorvessa $(or $(ARGS),version)

clean:
	rm -rf $(BUILD)

# The two set-up commands of the README: `make run` and `make test`.
SHELL := /bin/bash
BUILD := build/release
ASAN := build/asan
LISTEN ?= 127.0.0.1:7700
TOKEN_FILE ?= $(CURDIR)/.token

.PHONY: run test deps build build-agent build-asan bench clean

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

build-agent: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target vesk-agent

build-asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN)

run: build-agent
	@./scripts/run-agent.sh $(BUILD)/vesk-agent "$(LISTEN)" "$(TOKEN_FILE)"

test: build build-asan
	./scripts/run-tests.sh $(BUILD) $(ASAN)

bench: build
	./bench/run.sh $(BUILD)

clean:
	rm -rf build

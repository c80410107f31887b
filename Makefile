# The two commands of this project:
#   make test   install what is missing, build every configuration, run every test
#   make run    install what is missing, build, and run the program
# SERVER=name makes `make run` ask that server instead of a private one.
# `make bench` builds the benchmarks and prints their figures, each goal's
# ratio on one line at the end (bench/run.sh). `make package` builds the
# Debian package and the Windows zip into build/packages (scripts/package.sh).

.PHONY: all deps build test run bench package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset linux
	cmake --build --preset linux

test: deps
	scripts/test-all.sh

run: build
	scripts/run.sh $(SERVER)

bench:
	@scripts/install-deps.sh --bench
	bench/run.sh

package: deps
	scripts/package.sh

clean:
	rm -rf build

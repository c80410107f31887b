# The two commands of this project:
#   make test   install what is missing, build every configuration, run every test
#   make run    install what is missing, build, and run the program
# SERVER=name makes `make run` ask that server instead of a private one.

.PHONY: all deps build test run clean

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

clean:
	rm -rf build

# One entry point: `make run` and `make test` install what is missing, build and go.
SHELL := /bin/bash
BUILD := build
PAGE := $(BUILD)/page
JOBS ?= $(shell nproc)

# Debian packages the build, the program and the tests need.
APT_PACKAGES := build-essential cmake pkg-config git \
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev libfmt-dev libgcrypt20-dev \
  libgtest-dev libgmock-dev googletest \
  xvfb xauth libgl1-mesa-dri fonts-noto-cjk imagemagick \
  keepassxc python3-pykeepass argon2 xclip xdotool x11-xkb-utils \
  x11-utils dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 \
  locales ibus ibus-gtk3 libfuse3-dev fuse3

# The users' locale: the end-to-end runs and the acceptance run start the
# program under it (GTK's input module there is XIM).
TEST_LOCALE := zh_CN.UTF-8

.PHONY: all deps build page host run test test-host test-page test-e2e accept clean

all: build

# Installs only what is missing, so a warm machine pays nothing.
deps: $(BUILD)/.apt-stamp node_modules/.npm-stamp

$(BUILD)/.apt-stamp: Makefile
	@mkdir -p $(BUILD)
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing="$$missing nodejs npm"; fi; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
	@if ! locale -a 2>/dev/null | grep -qix '$(subst UTF-8,utf8,$(TEST_LOCALE))'; then \
	  echo "generating the locale $(TEST_LOCALE)"; \
	  grep -qx '$(TEST_LOCALE) UTF-8' /etc/locale.gen 2>/dev/null || echo '$(TEST_LOCALE) UTF-8' >> /etc/locale.gen; \
	  locale-gen; \
	fi
	@touch $@

node_modules/.npm-stamp: package.json package-lock.json
	npm ci --no-audit --no-fund
	@touch $@

page: deps
	node scripts/build-page.mjs $(PAGE)

host: page
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGE_DIR=$(abspath $(PAGE)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build: host

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "no display found: starting under xvfb-run (the window is invisible)"; \
	  GDK_BACKEND=x11 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" $(BUILD)/kestrelane-vault; \
	else \
	  $(BUILD)/kestrelane-vault; \
	fi

test: build test-host test-page test-e2e accept

test-host:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-page:
	node scripts/check-layers.mjs
	npx tsc --noEmit -p .
	npx tsc --noEmit -p tsconfig.bridge.json
	npx vitest run

test-e2e:
	LANG=$(TEST_LOCALE) LC_ALL= LANGUAGE= KESTRELANE_BIN=$(BUILD)/kestrelane-vault node --test --test-concurrency=1 tests/e2e/

# The program's own acceptance run in the real webview (a few minutes: it waits
# for a real idle lock and a real pasteboard clear).
accept: build
	LANG=$(TEST_LOCALE) LC_ALL= LANGUAGE= KESTRELANE_BIN=$(BUILD)/kestrelane-vault node scripts/accept.mjs

clean:
	rm -rf $(BUILD)

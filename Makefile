# The front door.  `make` creates what is missing and builds the library for
# every supported interpreter on this machine; `make test` also runs every
# test, and the Python tests once more against a build with AddressSanitizer
# and UBSan; `make bench` runs the benchmarks; `make newest-check` tells
# whether newer releases of the dependencies exist than those tested.

PYENV_ROOT ?= $(HOME)/.pyenv
SUPPORTED  := 3.7 3.9 3.10 3.11
PYTHONS    := $(foreach v,$(SUPPORTED),$(if $(wildcard $(PYENV_ROOT)/versions/$(v).*/bin/python),$(v)))
NEWEST     := $(lastword $(PYTHONS))
BUILD      ?= build
TOOLS      := .venv/tools/bin

ifeq ($(PYTHONS),)
$(error none of the Pythons $(SUPPORTED) is under $(PYENV_ROOT)/versions)
endif

.PHONY: all build test test-native test-python test-sanitized test-tools bench clean system
all: build

system:
	@tools/system-deps

.venv/tools/bin/python: requirements-build.txt tools/make-venv
	tools/make-venv $(NEWEST) requirements-build.txt .venv/tools
.venv/%/bin/python: requirements.txt tools/make-venv
	tools/make-venv $* requirements.txt .venv/$*

# One more environment: the newest supported interpreter with the newest
# releases that the declared ranges allow, pinned by tools/newest-requirements.
# Installing with pip is tested once per interpreter, in the pinned runs.
LATEST := $(lastword $(SUPPORTED))
.venv/newest/bin/python: requirements-newest.txt tools/make-venv
	tools/make-venv $(LATEST) requirements-newest.txt .venv/newest

VENVS := .venv/tools/bin/python $(PYTHONS:%=.venv/%/bin/python)

$(BUILD)/build.ninja: CMakeLists.txt Makefile $(VENVS) | system
	$(TOOLS)/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(TOOLS)/ninja) \
	  -DQUORVEX_TESTS=ON \
	  -DQUORVEX_PYBIND11_INCLUDE=$$($(TOOLS)/python -c 'import pybind11; print(pybind11.get_include())') \
	  -DQUORVEX_PYTHONS="$(subst $(eval) ,;,$(foreach v,$(PYTHONS),$(abspath .venv/$(v)/bin/python)))"

build: $(BUILD)/build.ninja
	$(TOOLS)/cmake --build $(BUILD)

test: build test-native test-python test-sanitized test-tools

test-native: build
	$(BUILD)/native_tests --gtest_brief=1

test-python: build .venv/newest/bin/python
	@for v in $(PYTHONS); do \
	  echo "== pytest on Python $$v"; \
	  PYTHONPATH=$(abspath $(BUILD))/python .venv/$$v/bin/python -m pytest -q -p no:cacheprovider tests/python || exit 1; \
	done
	@echo "== pytest on Python $(LATEST), newest releases"
	PYTHONPATH=$(abspath $(BUILD))/python .venv/newest/bin/python -m pytest -q -p no:cacheprovider tests/python \
	  -k "not pip_install"

# The build scripts' own tests, once: they do not depend on the interpreter.
test-tools: .venv/$(NEWEST)/bin/python
	@echo "== build scripts"
	.venv/$(NEWEST)/bin/python -m pytest -q -p no:cacheprovider tests/tools

# Tells whether newer releases than those of requirements-newest.txt exist.
.PHONY: newest-check
newest-check: .venv/newest/bin/python
	.venv/newest/bin/python tools/newest-requirements --check

# The newest interpreter's library with the sanitizers, loaded into the
# ordinary interpreter by preloading their runtime; pybind11 also checks that
# no interpreter object is touched while native code runs without the lock.
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
$(BUILD)-sanitized/build.ninja: CMakeLists.txt Makefile $(VENVS) | system
	$(TOOLS)/cmake -S . -B $(BUILD)-sanitized -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(TOOLS)/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE) -DPYBIND11_ASSERT_GIL_HELD_INCREF_DECREF" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DQUORVEX_PYBIND11_INCLUDE=$$($(TOOLS)/python -c 'import pybind11; print(pybind11.get_include())') \
	  -DQUORVEX_PYTHONS="$(abspath .venv/$(NEWEST)/bin/python)"

test-sanitized: $(BUILD)-sanitized/build.ninja
	$(TOOLS)/cmake --build $(BUILD)-sanitized
	@echo "== pytest on Python $(NEWEST), sanitized"
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(abspath $(BUILD))-sanitized/python \
	  .venv/$(NEWEST)/bin/python -m pytest -q -p no:cacheprovider tests/python \
	  -k "not pip_install and not exports_only_the_entry"

bench: build
	@for f in bench/*.py; do \
	  PYTHONPATH=$(abspath $(BUILD))/python .venv/$(NEWEST)/bin/python $$f || exit 1; \
	done

# The main job on a bundled example: an ANSYS file converted to VTU, then
# what the tool reads back from it; the command as pip would install it.
QUORVEX_COMMAND = PYTHONPATH=$(abspath $(BUILD))/python .venv/$(NEWEST)/bin/python -c \
  'import sys; from quorvex._cli import main; sys.argv[0] = "quorvex"; sys.exit(main())'
quorvex = @echo 'quorvex $(1)' && $(QUORVEX_COMMAND) $(1)
.PHONY: demo
demo: build
	@mkdir -p $(BUILD)/demo
	$(call quorvex,convert -i ansys examples/cube.msh $(BUILD)/demo/cube.vtu)
	$(call quorvex,info $(BUILD)/demo/cube.vtu)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitized

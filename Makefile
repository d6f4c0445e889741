.PHONY: setup run test

setup:
	bash scripts/setup

# Starts the program; ARGS=photo.jpg opens a photo at start.
run: setup
	@if [ -x build/desktop/brindlewick ]; then build/desktop/brindlewick $(ARGS); \
	else echo "The desktop program is not built yet."; fi

test: setup
	bash scripts/test

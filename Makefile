.PHONY: setup run test

setup:
	bash scripts/setup

# Starts the program; ARGS=photo.jpg opens a photo at start. ARGS is one file name, passed on
# as it stands (spaces, "#", quotes and "$" included), through the environment so that neither
# make nor the shell takes it apart.
PROGRAM = build/desktop/brindlewick
run: export BW_RUN_ARG = $(value ARGS)
run: setup
	@if [ ! -x "$(PROGRAM)" ]; then echo "The desktop program is not built yet."; \
	elif [ -n "$$BW_RUN_ARG" ]; then exec "$(PROGRAM)" "$$BW_RUN_ARG"; \
	else exec "$(PROGRAM)"; fi

test: setup
	bash scripts/test

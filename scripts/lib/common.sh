# shellcheck shell=sh
# What the scripts share; sourced from the repository's root: . scripts/lib/common.sh

# require_root WHY...: exits 1 unless this runs as root, saying "scripts/NAME must run as root"
# and then the words WHY (as each script puts it, from its first character on).
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/${0##*/} must run as root$*" >&2
    exit 1
  fi
}

# test_engine_settings DIR [PORT]: aims scripts/docker-test-env at the engine whose state is in
# KORVANE_DOCKER_TEST_DIR and the registry on KORVANE_REGISTRY_PORT, the caller's or else DIR
# and PORT (without PORT, the script's own default), and exports them for what runs after.
test_engine_settings() {
  KORVANE_DOCKER_TEST_DIR=${KORVANE_DOCKER_TEST_DIR:-$1}
  export KORVANE_DOCKER_TEST_DIR
  if [ $# -ge 2 ]; then
    KORVANE_REGISTRY_PORT=${KORVANE_REGISTRY_PORT:-$2}
    export KORVANE_REGISTRY_PORT
  fi
}

# start_test_engine: starts the test engine and registry, or uses them when they are running;
# stop_test_engine stops them again only when start_test_engine started them.
test_engine_started=
start_test_engine() {
  test_engine_started=
  if ! scripts/docker-test-env status >/dev/null 2>&1; then
    test_engine_started=1
  fi
  scripts/docker-test-env start >/dev/null
}

stop_test_engine() {
  if [ -n "$test_engine_started" ]; then
    test_engine_started=
    scripts/docker-test-env stop
  fi
}

# with_test_engine COMMAND...: runs COMMAND with the test engine running (started for the run
# when it is not, and then stopped); returns COMMAND's status.
with_test_engine() {
  start_test_engine
  engine_command_status=0
  "$@" || engine_command_status=$?
  stop_test_engine
  return "$engine_command_status"
}

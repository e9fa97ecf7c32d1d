# Seed corpus of each fuzz target: the fixtures of the files it reads.
# Sourced by scripts/test.sh and scripts/fuzz-long.sh.
seeds_for() {
  case "$1" in
    restore) echo tests/fixtures/storage ;;
    image) echo tests/fixtures/runtime/image-seeds ;;
    yaml_walk) echo tests/fixtures/packages/full ;;
    list_files) echo tests/fixtures/packages/full ;;
    whitelist) echo tests/fixtures/whitelist ;;
    runtime_load) echo tests/fixtures/runtime/seeds ;;
    script_files) echo tests/fixtures/runtime/script-seeds ;;
    pattern_db) echo tests/fixtures/patterndb ;;
    *) echo "" ;;
  esac
}

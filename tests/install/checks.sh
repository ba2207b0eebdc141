# The checks of the install tests, sourced by them: each check prints "ok: WHAT" or "FAIL: WHAT",
# and finish ends the script with the count and exit status 0 when none failed. run needs $work,
# a folder of the test's own.
passed=0
failed=0
pass() {
    echo "ok: $1"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $1"
    failed=$((failed + 1))
}
finish() {
    echo "$passed passed, $failed failed"
    exit $((failed == 0 ? 0 : 1))
}

# Runs a command quietly; on failure shows what it printed.
run() {
    local what=$1
    shift
    if "$@" >"$work/output" 2>&1; then
        pass "$what"
        return 0
    fi
    fail "$what"
    sed 's/^/    /' "$work/output"
    return 1
}

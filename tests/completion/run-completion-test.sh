#!/usr/bin/env bash
# End-to-end test of the bash completion of `service`: starts a private service manager with two
# test services, sets the completion variables for a series of command lines as bash sets them,
# calls the function that the completion registers for `service` and compares COMPREPLY with what
# each line should offer.
#
# Usage: run-completion-test.sh SERVICE_BINARY SERVICE_MANAGER_BINARY TEST_SERVICE_BINARY
# Exit status 0 when every case passes, 1 when one fails, 2 when the system cannot be started.

if [ $# -ne 3 ]; then
    echo "usage: $0 SERVICE_BINARY SERVICE_MANAGER_BINARY TEST_SERVICE_BINARY" >&2
    exit 2
fi
service=$1
daemon=$2
test_service=$3
completion=$(cd "$(dirname "$0")/../../completion" && pwd)/service.bash

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-completion.XXXXXX") || exit 2
pids=()
cleanup() {
    local pid
    # A stopped process takes SIGTERM only once it runs again: SIGCONT first. Sent after SIGTERM,
    # it could come while the process ends, and under LeakSanitizer, whose check at exit stops
    # every thread with SIGSTOP, it would cancel that stop and leave the check waiting for good.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null && kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export VELORIN_SERVICE_MANAGER=$work/sm.socket
ready=0

# Starts a program in the background and returns once it has written its readiness line to the
# descriptor named by VELORIN_READY_FD; a program that ends first closes the FIFO unread.
start() {
    local fifo=$work/ready.$ready
    ready=$((ready + 1))
    mkfifo "$fifo" || exit 2
    VELORIN_READY_FD=9 "$@" 9>"$fifo" 2>>"$work/log" &
    pids+=("$!")
    if ! read -r _ <"$fifo"; then
        echo "completion test: $1 did not start:" >&2
        cat "$work/log" >&2
        exit 2
    fi
}

start "$daemon" --socket "$VELORIN_SERVICE_MANAGER"
start "$test_service" alpha.one
start "$test_service" 'odd: name'

# shellcheck source-path=SCRIPTDIR source=../../completion/service.bash
source "$completion" || exit 2

registration=$(complete -p service 2>/dev/null)
if ! [[ $registration =~ -F\ ([^ ]+) ]]; then
    echo "completion test: the completion registers no function for service: $registration" >&2
    exit 1
fi
completer=${BASH_REMATCH[1]}

# Records the options the completion asks for instead of applying them, which only works inside
# a completion that bash runs.
nospace=0
compopt() {
    [ "$1 $2" = "-o nospace" ] && nospace=1
}

passed=0
failed=0

# expect EXPECTED NOSPACE TEXT WORD...
# Completes the line "SERVICE TEXT" with the cursor at its end. WORD... are the words after the
# first as bash splits the line (at blanks, and apart at unquoted break characters such as ':' and
# '='). EXPECTED is COMPREPLY joined with '|'; NOSPACE is 1 when no space is to follow.
expect() {
    local expected=$1 expected_nospace=$2 text=$3 actual
    shift 3
    COMP_WORDS=("$service" "$@")
    COMP_CWORD=$#
    COMP_LINE="$service $text"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    nospace=0
    "$completer"
    actual=$(
        IFS='|'
        printf '%s' "${COMPREPLY[*]}"
    )
    if [ "$actual" = "$expected" ] && [ "$nospace" = "$expected_nospace" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL: "service %s": expected [%s] nospace=%s, got [%s] nospace=%s\n' \
            "$text" "$expected" "$expected_nospace" "$actual" "$nospace"
    fi
}

commands='list|check|call|-h'
names='alpha.one|odd:\ name'
items='i32|s16|null|intent'
keys='action=|data=|type=|launchFlags=|component='

# The command word, after options too.
expect "$commands" 0 '' ''
expect 'check|call' 0 'c' c
expect '-h' 0 '-' -
expect "$commands" 0 '-h ' -h ''
expect '' 0 'list ' list ''

# Names, as the running service manager lists them.
expect "$names" 0 'check ' check ''
expect "$names" 0 'call ' call ''
expect "$names" 0 '-- call ' -- call ''
expect 'alpha.one' 0 'check a' check a
expect 'odd:\ name' 0 'call o' call o
# bash splits "odd:" at the colon and replaces only what follows it.
expect '\ name' 0 'check odd:' check odd :
expect 'odd:\ name' 0 'check odd\:' check 'odd\:'
expect 'odd: name' 0 "check 'odd: " check "'odd: "
expect '' 0 'check zz' check zz
expect '' 0 'check alpha.one ' check alpha.one ''

# The words of a call: nothing for the code, the argument words after it.
expect '' 0 'call alpha.one ' call alpha.one ''
expect "$items" 0 'call alpha.one 1 ' call alpha.one 1 ''
expect "$items" 0 'call odd\:\ name 1 ' call 'odd\:\ name' 1 ''
expect 'i32|intent' 0 'call alpha.one 1 i' call alpha.one 1 i
expect '' 0 'call alpha.one 1 i32 ' call alpha.one 1 i32 ''
expect '' 0 'call alpha.one 1 s16 ' call alpha.one 1 s16 ''
expect "$items" 0 'call alpha.one 1 i32 7 s16 x null ' call alpha.one 1 i32 7 s16 x null ''

# The keys of an intent, for every word after it; nothing for a value.
expect "$keys" 1 'call alpha.one 1 intent ' call alpha.one 1 intent ''
expect 'launchFlags=' 1 'call alpha.one 1 intent l' call alpha.one 1 intent l
expect "$keys" 1 'call alpha.one 1 intent action=view ' \
    call alpha.one 1 intent action = view ''
expect '' 0 'call alpha.one 1 intent action=' call alpha.one 1 intent action =
expect '' 0 'call alpha.one 1 intent data=fi' call alpha.one 1 intent data = 'fi'

# A service that never answers (stopped here) leaves the names to complete, and the completion
# comes within its own short limits instead of the 25 s that the tool waits on a call by default.
start "$test_service" alpha.two
held_service=${pids[-1]}
kill -STOP "$held_service"
mkfifo "$work/held.done" || exit 2
(
    passed=0 failed=0
    expect 'alpha.one|alpha.two' 0 'check alpha' check alpha >&3
    echo "$passed $failed"
) 3>&1 >"$work/held.done" &
if read -r -t 10 held_passed held_failed <"$work/held.done"; then
    passed=$((passed + held_passed))
    failed=$((failed + held_failed))
else
    failed=$((failed + 1))
    echo "FAIL: completing names waited more than 10 s on a service that does not answer"
fi
# Done with it: a stopped process is sure to end only by SIGKILL.
kill -KILL "$held_service"
wait "$held_service" 2>/dev/null
unset 'pids[-1]'

# With no service manager there are no names, and nothing reaches the terminal.
VELORIN_SERVICE_MANAGER=$work/absent.socket expect '' 0 'check ' check '' 2>"$work/stderr"
if [ -s "$work/stderr" ]; then
    failed=$((failed + 1))
    echo "FAIL: completing with no service manager wrote to stderr:"
    cat "$work/stderr"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds a service outside the tree against it (with
# CMake's find_package and with pkg-config), and runs that service with the installed daemon and
# tool; then moves the installation and runs its programs again. Everything started here is
# stopped on the way out.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
# The environment names what the build was configured with: CMAKE_GENERATOR and CXX (which CMake
# reads itself), VELORIN_LIBDIR (relative to the prefix), VELORIN_VERSION, VELORIN_TOOL_NAME (the
# tool's installed name), and VELORIN_CXXFLAGS for flags that code linking the library needs too
# (the sanitizers).
set -uo pipefail

build=$1
source=$2
libdir=${VELORIN_LIBDIR:-lib}
tool=${VELORIN_TOOL_NAME:-velorin-service}
flags=${VELORIN_CXXFLAGS:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-install.XXXXXX")
prefix=$work/prefix
# The examples of the installed guide, as its readers find them.
example=$prefix/share/doc/velorin/examples
pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

# Runs a command and compares its standard output and exit status with the expected ones.
expect() {
    local what=$1 expected_status=$2 expected_output=$3
    shift 3
    local status=0
    "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    if [ "$status" -eq "$expected_status" ] &&
        cmp -s "$work/stdout" <(printf '%s' "$expected_output"); then
        pass "$what"
        return
    fi
    fail "$what (exit status $status, expected $expected_status)"
    diff <(printf '%s' "$expected_output") "$work/stdout" | sed 's/^/    /'
    sed 's/^/    stderr: /' "$work/stderr"
}

# Starts a program in the background and returns once it says it is ready on VELORIN_READY_FD.
start() {
    local fifo=$work/ready
    rm -f "$fifo"
    mkfifo "$fifo"
    VELORIN_READY_FD=9 "$@" 9>"$fifo" 2>>"$work/log" &
    pids+=("$!")
    if read -r _ <"$fifo"; then
        pass "$(basename "$1") starts"
        return 0
    fi
    fail "$(basename "$1") starts"
    sed 's/^/    /' "$work/log"
    return 1
}

# Stops the last program started and checks that it ends cleanly.
stop_last() {
    local pid=${pids[-1]} status=0
    unset 'pids[-1]'
    kill -TERM "$pid"
    wait "$pid" || status=$?
    if [ "$status" -eq 0 ]; then pass "$1 stops on SIGTERM"; else fail "$1 exit status $status"; fi
}

run "cmake --install into a temporary prefix" cmake --install "$build" --prefix "$prefix" ||
    finish

missing=()
for file in "bin/$tool" bin/velorin-test-service bin/velorin-sample-services bin/velorin-ifgen \
    bin/velorin-interface share/bash-completion/completions/velorin-interface \
    sbin/velorin-servicemanager "$libdir/libvelorin.so" "$libdir/libvelorin.so.0" \
    include/velorin/ipc.h include/velorin/service.h include/velorin/method_table.h \
    include/velorin/readiness.h include/velorin/text.h include/velorin/application_loop.h \
    include/velorin/export.h "$libdir/pkgconfig/velorin.pc" \
    share/doc/velorin/writing-services.md share/doc/velorin/interface-language.md \
    share/doc/velorin/examples/CMakeLists.txt share/doc/velorin/examples/greeting.vif \
    share/doc/velorin/examples/greeter.cpp share/doc/velorin/examples/greet.cpp \
    share/doc/velorin/examples/greeter.policy share/doc/velorin/architecture.md \
    share/doc/velorin/examples/poll_loop.cpp share/doc/velorin/examples/glib_loop.cpp \
    share/doc/velorin/security.md share/doc/velorin/sample-services.md \
    "$libdir/cmake/velorin/velorinConfig.cmake" \
    "$libdir/cmake/velorin/velorinConfigVersion.cmake" \
    "$libdir/cmake/velorin/velorinTargets.cmake" \
    "$libdir/cmake/velorin/VelorinInterface.cmake" \
    lib/systemd/system/velorin-servicemanager.socket \
    lib/systemd/system/velorin-servicemanager.service; do
    [ -e "$prefix/$file" ] || missing+=("$file")
done
# Man pages and the completion are installed when they are in the tree; the tool's under its
# installed name.
for page in service.1 velorin-test-service.1 velorin-sample-services.1 velorin-ifgen.1 velorin-interface.1 \
    velorin-servicemanager.8; do
    installed=share/man/man${page##*.}/${page/#service./$tool.}
    if [ -e "$source/docs/$page" ] && [ ! -e "$prefix/$installed" ]; then
        missing+=("$installed")
    fi
done
completion=$prefix/share/bash-completion/completions/$tool
if [ -e "$source/completion/service.bash" ] && [ ! -e "$completion" ]; then
    missing+=("share/bash-completion/completions/$tool")
fi
if [ ${#missing[@]} -eq 0 ]; then
    pass "installed layout"
else
    fail "installed layout: missing ${missing[*]}"
fi

# Under its own name, the tool leaves the system's `service` command alone.
if [ "$tool" = service ] || [ -z "$(find "$prefix" -name 'service' -o -name 'service.[0-9]')" ]; then
    pass "nothing is installed as service but under that name"
else
    fail "nothing is installed as service but under that name"
    find "$prefix" -name 'service' -o -name 'service.[0-9]' | sed 's/^/    /'
fi
if [ -e "$source/docs/service.1" ]; then
    # roff writes a hyphen as \-
    backslash='\'
    page_name=${tool//-/$backslash-}
    page=$prefix/share/man/man1/$tool.1
    if [[ $(sed -n 1p "$page") == ".TH ${page_name^^} 1 "* &&
        $(sed -n 3p "$page") == "$page_name $backslash- "* ]]; then
        pass "the tool's man page is titled $tool"
    else
        fail "the tool's man page is titled $tool"
        head -n 3 "$page" | sed 's/^/    /'
    fi
fi
if [ -e "$completion" ]; then
    registered=$(bash -c 'source "$1" && complete -p "$2"' - "$completion" "$tool" 2>&1)
    if [ "$registered" = "complete -F _velorin_service $tool" ]; then
        pass "the completion completes $tool"
    else
        fail "the completion completes $tool: $registered"
    fi
fi

# Every link between the installed documents resolves in the installed copy (code blocks, whose
# lambdas look like links, aside).
broken=()
for document in "$prefix"/share/doc/velorin/*.md; do
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] || [[ $target == *://* ]] || [ -e "$(dirname "$document")/$target" ] ||
            broken+=("$(basename "$document"): $target")
    done < <(awk '/^```/ { code = !code; next } !code' "$document" | grep -o '\]([^)]*)' |
        sed 's/^](//; s/)$//')
done
# The guide sends its readers to nothing of the source tree.
if grep -q "README\|in the source tree" "$prefix/share/doc/velorin/writing-services.md"; then
    broken+=("writing-services.md: README or source tree")
fi
if [ ${#broken[@]} -eq 0 ]; then
    pass "the installed documents refer only to what is installed with them"
else
    fail "the installed documents refer to what is not installed: ${broken[*]}"
fi

# The units name the daemon and its policy where they were installed (PREFIX), also under a prefix
# chosen at install time and in a staging directory (DESTDIR, here ROOT). The policy is in the
# prefix's etc, or in /etc for an installation into /usr.
units_name_the_daemon() {
    local what=$1 root=$2 prefix=$3
    local units=$root$prefix/lib/systemd/system/velorin-servicemanager
    local policy=$prefix/etc/velorin/names.policy
    [ "$prefix" != /usr ] || policy=/etc/velorin/names.policy
    if grep -qx 'ListenStream=/run/velorin/servicemanager.socket' "$units.socket" &&
        grep -qx 'Type=notify' "$units.service" &&
        grep -qxF "ExecStart=$prefix/sbin/velorin-servicemanager --policy $policy" \
            "$units.service" &&
        [ -e "$root$policy" ]; then
        pass "$what"
    else
        fail "$what"
        grep -H '^ExecStart=\|^ListenStream=' "$units.service" "$units.socket" | sed 's/^/    /'
    fi
}
units_name_the_daemon "systemd units name the socket, the installed daemon and its policy" \
    "" "$prefix"
elsewhere=/opt/velorin-elsewhere
if run "cmake --install of the programs into a staging directory" \
    env DESTDIR="$work/stage" cmake --install "$build" --prefix "$elsewhere" --component Runtime; then
    units_name_the_daemon "staged systemd units name the daemon without the staging directory" \
        "$work/stage" "$elsewhere"
fi
if run "cmake --install of the programs into a staging directory for /usr" \
    env DESTDIR="$work/stage-usr" cmake --install "$build" --prefix /usr --component Runtime; then
    units_name_the_daemon "the units of an installation into /usr take the policy from /etc" \
        "$work/stage-usr" /usr
fi

library=$prefix/$libdir/libvelorin.so
if objdump -p "$library" | grep 'SONAME *libvelorin\.so\.0$' >/dev/null; then
    pass "libvelorin.so carries the soname libvelorin.so.0"
else
    fail "libvelorin.so carries the soname libvelorin.so.0"
fi
exported=$(nm -DC --defined-only "$library")
private=$(grep -E 'velorin::(transport|runtime)::' <<<"$exported")
if [ -z "$private" ] && grep -q 'velorin::joinServiceLoop' <<<"$exported"; then
    pass "libvelorin.so exports the public API and nothing of its internals"
else
    fail "libvelorin.so exports the public API and nothing of its internals"
    head -n 5 <<<"$private" | sed 's/^/    /'
fi

# Programs that use libvelorin find it relative to their own place (RUNPATH $ORIGIN/...), so that
# the installation works under any prefix.
absolute=()
for program in "$prefix"/bin/* "$prefix"/sbin/*; do
    dynamic=$(objdump -p "$program" 2>/dev/null) || continue
    if grep -q 'NEEDED *libvelorin\.so' <<<"$dynamic" &&
        ! grep -Eq 'RUNPATH +\$ORIGIN/[^:]*(:\$ORIGIN/[^:]*)*$' <<<"$dynamic"; then
        absolute+=("${program#"$prefix"/}")
    fi
done
if [ ${#absolute[@]} -eq 0 ]; then
    pass "installed programs find libvelorin relative to themselves"
else
    fail "installed programs find libvelorin relative to themselves: not ${absolute[*]}"
fi

# The tool needs a service manager even for its usage: it runs below, against the daemon.
help_programs=(bin/velorin-test-service bin/velorin-sample-services bin/velorin-ifgen
    sbin/velorin-servicemanager)
for program in "${help_programs[@]}"; do
    run "installed $program runs" "$prefix/$program" --help
done

greeter=$work/example/example-greeter
greet=$work/example/example-greet
run "the guide's examples build with find_package(velorin)" \
    cmake -S "$example" -B "$work/example" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" &&
    run "the guide's examples link" cmake --build "$work/example" || greeter= greet=
if [ -n "$greeter" ]; then
    if objdump -p "$greeter" | grep 'NEEDED *libvelorin\.so\.0$' >/dev/null; then
        pass "example links libvelorin.so.0"
    else
        fail "example links libvelorin.so.0"
    fi
    # The service and its client link one library of the interface's C++, compiled once.
    compiled=$(find "$work/example" -name 'greeting.cpp.o' | wc -l)
    if [ "$compiled" -eq 1 ]; then
        pass "the example's interface is compiled once for its service and its client"
    else
        fail "the example's interface is compiled once for its service and its client: $compiled"
    fi
fi

greeter_pc=
if ! command -v pkg-config >/dev/null; then
    echo "skipped: pkg-config is not installed; the build with pkg-config is not tested"
else
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    expect "pkg-config knows the version" 0 "${VELORIN_VERSION:-}"$'\n' \
        pkg-config --modversion velorin
    # Plain paths, so that a program's RUNPATH names the library's folder as it is.
    expect "pkg-config names the installed lib folder" 0 "$prefix/$libdir"$'\n' \
        pkg-config --variable=libdir velorin
    greeter_pc=$work/example-greeter-pc
    # As the README and the interface language's guide show it: the installed generator writes
    # the interface's C++, and the program finds the library where pkg-config found it.
    # shellcheck disable=SC2046,SC2086 # the flags are lists of words
    run "the installed generator writes the example's interface" \
        "$prefix/bin/velorin-ifgen" --output-dir "$work/generated" "$example/greeting.vif" &&
        run "example builds with pkg-config" "${CXX:-c++}" -std=c++20 $flags -o "$greeter_pc" \
            -I"$work/generated" "$example/greeter.cpp" "$work/generated/greeting.cpp" \
            $(pkg-config --cflags --libs velorin) \
            -Wl,-rpath,"$(pkg-config --variable=libdir velorin)" || greeter_pc=
    if [ -n "$greeter_pc" ]; then
        expect "the program built with pkg-config finds the library at a plain path" 0 \
            "$prefix/$libdir"$'\n' \
            bash -c 'objdump -p "$1" | sed -n "s/^ *RUNPATH *//p"' - "$greeter_pc"
    fi

    # A table of handlers with a constructor in its class: the language standard comes from
    # pkg-config alone, and a table of no size yet gets a word on what to do.
    for sized in 1 ''; do
        sed "s/@SIZE@/$sized/" >"$work/in_class.cpp" <<'SERVICE'
#include <velorin/ipc.h>
#include <velorin/method_table.h>
using namespace velorin;
class Greeter : public MethodTableObject<Greeter> {
  public:
    Greeter() : MethodTableObject("velorin.example.IGreeter", kMethods) {}
  private:
    status_t greet(const Parcel&, Parcel*, const CallContext&) { return kOk; }
    static const Method<Greeter> kMethods[@SIZE@];
};
const Method<Greeter> Greeter::kMethods[] = {{1, "GREET", "-> nothing", &Greeter::greet}};
int main() { return sp<Greeter>::make()->methods().size() == 1 ? 0 : 1; }
SERVICE
        # shellcheck disable=SC2046,SC2086 # the flags are lists of words
        "${CXX:-c++}" $flags -o "$work/in_class" "$work/in_class.cpp" \
            $(pkg-config --cflags --libs velorin) >"$work/compiled" 2>&1
        status=$?
        if [ -n "$sized" ] && [ "$status" -eq 0 ]; then
            pass "a method table of its size takes a constructor in the class"
        elif [ -z "$sized" ] && [ "$status" -ne 0 ] &&
            grep -q "the table of methods has no size here. Define the constructor outside" \
                "$work/compiled"; then
            pass "a method table of no size yet says what to do"
        else
            fail "a method table declared kMethods[$sized] (status $status)"
            head -n 20 "$work/compiled" | sed 's/^/    /'
        fi
    done
fi
unset LD_LIBRARY_PATH

export VELORIN_SERVICE_MANAGER=$work/servicemanager.socket
service=$prefix/bin/$tool
list_output=$'Found 1 services:\n0\texample.greeter: [velorin.example.IGreeter]\n'
greeting_output='Result: Parcel(32 bytes)
  0000: 0d 00 00 00 48 00 65 00  6c 00 6c 00 6f 00 2c 00  |....H.e.l.l.o.,.|
  0010: 20 00 77 00 6f 00 72 00  6c 00 64 00 21 00 00 00  | .w.o.r.l.d.!...|
'
# Under the guide's example policy, which must be one the daemon accepts.
start "$prefix/sbin/velorin-servicemanager" --socket "$VELORIN_SERVICE_MANAGER" \
    --policy "$example/greeter.policy" || finish
# Installed under another name, the tool still calls itself `service` in its texts.
expect "installed $tool prints the usage text of the build tree's" 0 \
    "$("$build/tool/service" -h)"$'\n' "$service" -h
for program in "$greeter" "$greeter_pc"; do
    [ -n "$program" ] || continue
    what=$(basename "$program")
    start "$program" || continue
    expect "$what: $tool list" 0 "$list_output" "$service" list
    expect "$what: $tool call greets" 0 "$greeting_output" \
        "$service" call example.greeter 1 s16 world
    expect "$what: $tool call of an unknown code fails" 10 $'Result: Parcel(0 bytes)\n' \
        "$service" call example.greeter 3
    stop_last "$what"
done

# The guide's client: a call, a call past its time limit, a call answered by another handler
# thread while one is held, a callback and a death notice.
if [ -n "$greeter" ] && [ -n "$greet" ] && start "$greeter"; then
    expect "example-greet greets" 0 $'Hello, world!\n' "$greet" world
    # The clients on a loop of their own, each greeting once for each line of its input.
    for loop in poll-loop glib-loop; do
        client=$work/example/example-$loop
        if [ -x "$client" ]; then
            expect "example-$loop greets on its own loop" 0 $'Hello, world!\nHello, there!\n' \
                bash -c 'printf "world\nthere\n" | "$1"' - "$client"
        else
            fail "example-$loop was not built"
        fi
    done
    expect "velorin-interface calls the greeter by its description" 0 \
        $'greeting: Hello, world!\n' "$prefix/bin/velorin-interface" call example.greeter greet world
    expect "example-greet gives up at its time limit" 1 "" "$greet" --within 100 --pause 2000
    "$greet" --pause 4000 >/dev/null 2>&1 &
    held=$!
    # Its own limit: a greeter with one handler thread would answer only after the pause.
    expect "the greeter greets while another call holds one of its threads" 0 \
        $'Hello, again!\n' "$greet" --within 2000 again
    wait "$held"
    # A listener left with the greeter hears of each greeting, and its process hears of the
    # greeter's end.
    heard=$work/heard
    mkfifo "$heard"
    "$greet" --listen >"$heard" 2>&1 &
    watcher=$!
    exec 8<"$heard"
    lines=()
    read -r -t 10 line <&8 && lines+=("$line")
    if [ "${lines[0]:-}" = listening ]; then
        "$greet" there >/dev/null
        read -r -t 10 line <&8 && lines+=("$line")
    fi
    stop_last example-greeter
    read -r -t 10 line <&8 && lines+=("$line")
    joined=$(printf '%s|' "${lines[@]}")
    if [ "$joined" = "listening|greeted there|example.greeter has ended|" ]; then
        pass "example-greet is called back for each greeting and told when the greeter ends"
    else
        fail "example-greet is called back for each greeting and told when the greeter ends: $joined"
    fi
    exec 8<&-
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    # A client that starts before the greeter waits for its registration.
    "$greet" --wait 20000 later >"$work/waited" 2>&1 &
    waiter=$!
    if start "$greeter"; then
        status=0
        wait "$waiter" || status=$?
        if [ "$status" -eq 0 ] && [ "$(cat "$work/waited")" = "Hello, later!" ]; then
            pass "example-greet waits for a greeter that starts after it"
        else
            fail "example-greet waits for a greeter that starts after it (exit status $status)"
            sed 's/^/    /' "$work/waited"
        fi
        stop_last example-greeter
    fi
fi
stop_last velorin-servicemanager

# A moved installation still works: nothing in it names the prefix it was installed under but the
# systemd units, the pkg-config file (which pkg-config --define-prefix takes past) and the
# pkg-config users' programs.
moved=$work/moved
if run "the installation moves" mv "$prefix" "$moved"; then
    for program in "${help_programs[@]}"; do
        run "moved $program runs" "$moved/$program" --help
    done
    if command -v pkg-config >/dev/null; then
        expect "pkg-config --define-prefix finds the moved library" 0 "$moved/$libdir"$'\n' \
            env PKG_CONFIG_PATH="$moved/$libdir/pkgconfig" \
            pkg-config --define-prefix --variable=libdir velorin
    fi
    start "$moved/sbin/velorin-servicemanager" --socket "$VELORIN_SERVICE_MANAGER" &&
        expect "moved $tool lists" 0 $'Found 0 services:\n' "$moved/bin/$tool" list
fi

finish

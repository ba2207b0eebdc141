# bash completion for velorin-interface(1): its options and commands, the names registered with
# the running service manager, and the methods of the service named on the line, as the service
# describes them. Each question to a service waits at most 200 ms.

_velorin_interface() {
    local current=${COMP_WORDS[COMP_CWORD]} tool=${COMP_WORDS[0]} i command='' name=''
    local -a words=()
    COMPREPLY=()
    # The words after the options: the command, its service name, the method.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --timeout) [[ ${#words[@]} -eq 0 ]] && ((i++)) ;;
            --json | --help | -h) [[ ${#words[@]} -eq 0 ]] || words+=("${COMP_WORDS[i]}") ;;
            *) words+=("${COMP_WORDS[i]}") ;;
        esac
    done
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --timeout && ${#words[@]} -eq 0 ]]; then
        return
    fi
    command=${words[0]:-}
    name=${words[1]:-}
    case ${#words[@]} in
        0)
            mapfile -t COMPREPLY < <(compgen -W '--json --timeout --help show call names' \
                -- "$current")
            ;;
        1)
            if [[ $command == show || $command == call ]]; then
                mapfile -t COMPREPLY < <(compgen -W "$("$tool" names 2>/dev/null)" -- "$current")
            fi
            ;;
        2)
            if [[ $command == call ]]; then
                local methods
                methods=$("$tool" --timeout 200ms show "$name" 2>/dev/null |
                    sed -n 's/^    \(oneway \)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\)(.*/\2/p')
                mapfile -t COMPREPLY < <(compgen -W "$methods" -- "$current")
            fi
            ;;
    esac
}
complete -F _velorin_interface velorin-interface

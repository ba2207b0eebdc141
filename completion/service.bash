# bash completion for service(1): its commands, the names registered with the running service
# manager, the argument words of a call and the keys of an intent. The functions carry the
# project's name, so that they cannot replace those of the system's own `service` completion; an
# installation registers them for the tool's installed name instead (the last line).

# Sets `words` and `cword` (the caller's locals) from COMP_WORDS, joining again the pieces that
# bash split at characters of COMP_WORDBREAKS where no blank stood between them: a name with ": "
# in it and a KEY=VALUE word are one word each, as the tool sees them. The current word ends at
# the cursor.
_velorin_service_join_words() {
    local line=${COMP_LINE:0:COMP_POINT} word blank i
    words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        blank=${line%%[![:space:]]*}
        line=${line:${#blank}}
        if ((i == COMP_CWORD && ${#line} < ${#word})); then
            word=${word:0:${#line}}
        fi
        if ((i == 0)) || [[ -n $blank ]]; then
            words+=("$word")
        else
            words[${#words[@]} - 1]+=$word
        fi
        line=${line:${#word}}
    done
    cword=$((${#words[@]} - 1))
}

# Sets `unquoted` (the caller's local) to the text that the shell word $1, as typed so far, stands
# for: without its opening quote, or with its backslashes taken away.
_velorin_service_unquote() {
    local text=$1 i
    unquoted=
    case $text in
        \'*)
            unquoted=${text#\'}
            return
            ;;
        \"*) text=${text#\"} ;;
    esac
    for ((i = 0; i < ${#text}; i++)); do
        if [[ ${text:i:1} == \\ ]]; then
            ((++i))
        fi
        unquoted+=${text:i:1}
    done
}

# Each call of the listing that completes names waits at most this long: a service that does not
# answer costs the names a moment, not the tool's usual limit of 25 s per call. Its name is still
# offered.
_velorin_service_call_limit=200ms

# Offers the registered names that start with the word $1. The names come from `service list` of
# the binary being completed, so that a build-tree path asks its own service manager.
_velorin_service_names() {
    local typed=$1 unquoted name line keep='' escaped='' quoted='' c i
    local listed=$'^[0-9]+\t(.*): \\['
    _velorin_service_unquote "$typed"
    [[ $typed == [\'\"]* ]] && quoted=1
    # readline replaces only what follows the last break character (such as ':') of an unquoted
    # word, so that much of the typed word is left out of each reply.
    if [[ -z $quoted ]]; then
        for ((i = 0; i < ${#typed}; i++)); do
            c=${typed:i:1}
            if [[ -n $escaped ]]; then
                escaped=
            elif [[ $c == \\ ]]; then
                escaped=1
            elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
                keep=${typed:0:i+1}
            fi
        done
    fi
    while IFS= read -r line; do
        # The token follows the last ": [" of the line; the name may hold ": " itself.
        [[ $line =~ $listed ]] || continue
        name=${BASH_REMATCH[1]}
        [[ $name == "$unquoted"* ]] || continue
        if [[ -n $quoted ]]; then
            COMPREPLY+=("$name")
        else
            printf -v name '%q' "$name"
            COMPREPLY+=("${name#"$keep"}")
        fi
    done < <(VELORIN_CALL_TIMEOUT=$_velorin_service_call_limit "${COMP_WORDS[0]}" list 2>/dev/null)
}

# Offers what may follow "call NAME CODE" up to the word at `cword`; $1 is the index of the first
# argument word.
_velorin_service_call_arguments() {
    local state=item j
    # Every word after "intent" is one of its KEY=VALUE words: it stays in that state.
    for ((j = $1; j < cword; j++)); do
        case $state in
            value) state=item ;;
            item)
                case ${words[j]} in
                    i32 | s16) state=value ;;
                    intent) state=intent ;;
                esac
                ;;
        esac
    done
    case $state in
        item) mapfile -t COMPREPLY < <(compgen -W 'i32 s16 null intent' -- "$cur") ;;
        intent)
            if [[ $cur != *=* ]]; then
                mapfile -t COMPREPLY < <(compgen -W 'action= data= type= launchFlags= component=' \
                    -- "$cur")
                compopt -o nospace
            fi
            ;;
    esac
}

_velorin_service() {
    local words cword cur command=1
    COMPREPLY=()
    _velorin_service_join_words
    cur=${words[cword]}
    # Options count only before the command word; "--" ends them.
    while ((command < cword)) && [[ ${words[command]} == -* ]]; do
        if [[ ${words[command]} == -- ]]; then
            command=$((command + 1))
            break
        fi
        command=$((command + 1))
    done
    if ((command == cword)); then
        mapfile -t COMPREPLY < <(compgen -W 'list check call -h' -- "$cur")
        return
    fi
    case ${words[command]} in
        check)
            if ((cword == command + 1)); then
                _velorin_service_names "$cur"
            fi
            ;;
        call)
            if ((cword == command + 1)); then
                _velorin_service_names "$cur"
            elif ((cword >= command + 3)); then
                _velorin_service_call_arguments $((command + 3))
            fi
            ;;
    esac
}

complete -F _velorin_service service

# bash completion for veltrane-flash.
#
# The commands and options come from the program's own --help texts, so the
# completion never lags behind the program: the commands are the lines
# "  NAME ..." under "Commands:" of `veltrane-flash --help`, a command's
# options the lines "  -x, --name <VALUE>" under "Options:" of
# `veltrane-flash COMMAND --help`. Port values come from `veltrane-flash ports`.

# The commands, one a line.
_veltrane_flash_commands() {
  "$1" --help 2>/dev/null |
    awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }'
}

# The options of a command (of the program itself for ""), one a line:
# "NAME VALUE", VALUE being the name of the option's value or "-" for none.
_veltrane_flash_options() {
  "$1" ${2:+"$2"} --help 2>/dev/null | awk '
    /^Options/ { on = 1; next }
    on && /^[^ ]/ { on = 0 }
    on && /^  +-/ {
      s = $0; sub(/^ +/, "", s); sub(/  .*/, "", s)
      value = "-"
      if (match(s, /<[^>]*>/)) { value = substr(s, RSTART + 1, RLENGTH - 2); s = substr(s, 1, RSTART - 1) }
      gsub(/[ ,]+/, " ", s)
      n = split(s, names, " ")
      for (i = 1; i <= n; i++) print names[i], value
    }'
}

# The value name of option $2 in the option list $1 ("" when it is not there).
_veltrane_flash_value_of() {
  awk -v o="$2" '$1 == o { print $2; exit }' <<<"$1"
}

_veltrane_flash() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    # Without bash-completion: bash makes "=" a word of its own.
    words=()
    local k
    for ((k = 0; k < ${#COMP_WORDS[@]}; k++)); do
      if [[ ${COMP_WORDS[k]} == = && ${words[-1]} == --* && k -le COMP_CWORD ]]; then
        words[-1]+="="
        [[ k -lt COMP_CWORD ]] && { ((k++)); words[-1]+=${COMP_WORDS[k]}; }
        ((COMP_CWORD >= k)) && cword=$((${#words[@]} - 1))
        continue
      fi
      words+=("${COMP_WORDS[k]}")
      ((k == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    cur=${words[cword]}
    prev=${words[cword - 1]}
  fi
  local exe=${words[0]}
  COMPREPLY=()

  # The command: the first word that is neither an option nor an option's value.
  local top cmd="" i w v
  top=$(_veltrane_flash_options "$exe" "")
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if [[ $w == -* ]]; then
      v=$(_veltrane_flash_value_of "$top" "${w%%=*}")
      [[ -n $v && $v != - && $w != *=* ]] && ((i++))
      continue
    fi
    cmd=$w
    break
  done
  local opts=$top
  [[ -n $cmd && $cmd != help ]] && opts=$(_veltrane_flash_options "$exe" "$cmd")

  # --option=value as one word.
  local option=$prev
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    cur=${cur#*=}
  fi
  local value
  value=$(_veltrane_flash_value_of "$opts" "$option")
  [[ -z $value ]] && value=$(_veltrane_flash_value_of "$top" "$option")
  if [[ -n $value && $value != - && ($option == "$prev" || ${words[cword]} == --*=*) ]]; then
    case $option in
      -p | --port)
        local ports
        # COMn and every device path a port line names (its device, its
        # stable by-id name), then any path.
        ports=$("$exe" ports 2>/dev/null | awk '{ print $1; for (i = 2; i <= NF; i++) if ($i ~ /^\//) print $i }')
        COMPREPLY=($(compgen -W "$ports" -- "$cur"))
        if [[ $cur == /* ]]; then
          compopt -o filenames 2>/dev/null
          COMPREPLY+=($(compgen -f -- "$cur"))
          mapfile -t COMPREPLY < <(printf '%s\n' "${COMPREPLY[@]}" | sort -u)
        fi
        ;;
      --format) COMPREPLY=($(compgen -W "auto raw hex" -- "$cur")) ;;
      -b | --baud) COMPREPLY=($(compgen -W "115200" -- "$cur")) ;;
      *)
        case $value in
          FILE | IMAGE | FIRMWARE | DIR | PATH | TRACE | DB)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        esac
        ;;
    esac
    return
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(awk '{ print $1 }' <<<"$opts")" -- "$cur"))
  elif [[ -z $cmd || $cmd == help ]]; then
    COMPREPLY=($(compgen -W "$(_veltrane_flash_commands "$exe")" -- "$cur"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _veltrane_flash veltrane-flash

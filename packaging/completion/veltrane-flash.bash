# bash completion for veltrane-flash.
#
# The commands and options come from the program's own --help texts, so the
# completion never lags behind the program: the commands are the lines
# "  NAME ..." under "Commands:" of `veltrane-flash --help`, a command's
# options the lines "  -x, --name <VALUE>" under "Options:" of
# `veltrane-flash COMMAND --help`. Port values come from `veltrane-flash ports`.
#
# Nothing a candidate holds is ever expanded or run: candidates are compared
# as plain text and added one by one (never through `compgen -W`, which
# expands its words, nor through an unquoted $(...), which splits and globs
# them), and file names come from a glob of the typed word taken literally.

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

# Adds to COMPREPLY each line of standard input that starts with $1, as it is.
_veltrane_flash_add() {
  local c
  while IFS= read -r c; do
    [[ -n $c && $c == "$1"* ]] && COMPREPLY+=("$c")
  done
}

# The word as typed, with its quotes and backslashes taken away as the shell
# would and nothing expanded ($ and ` stay characters), in REPLY.
_veltrane_flash_dequote() {
  local in=$1 out="" q="" c i
  for ((i = 0; i < ${#in}; i++)); do
    c=${in:i:1}
    if [[ $q == "'" ]]; then
      if [[ $c == "'" ]]; then q=""; else out+=$c; fi
    elif [[ $q == '"' ]]; then
      if [[ $c == '"' ]]; then
        q=""
      elif [[ $c == '\' && ${in:i+1:1} == [\"\\\$\`] ]]; then
        ((i++))
        out+=${in:i:1}
      else
        out+=$c
      fi
    else
      case $c in
        "'" | '"') q=$c ;;
        '\') ((i++)); out+=${in:i:1} ;;
        *) out+=$c ;;
      esac
    fi
  done
  [[ $out == "~/"* ]] && out=$HOME/${out#"~/"}
  REPLY=$out
}

# Every file whose name starts with the typed word $1, each one candidate
# whatever it holds (blanks, quotes, glob characters, a newline); readline
# quotes them as it inserts them.
_veltrane_flash_files() {
  _veltrane_flash_dequote "$1"
  local word=$REPLY f reset
  reset=$(shopt -p nullglob failglob dotglob; [[ $- == *f* ]] && echo "set -f")
  shopt -s nullglob
  shopt -u failglob dotglob
  set +f
  compopt -o filenames 2>/dev/null
  for f in "$word"*; do
    [[ -e $f || -L $f ]] && COMPREPLY+=("$f")
  done
  eval "$reset"
}

# The port names that start with the typed word $2, from the output of
# `veltrane-flash ports` ($1): COMn, and each device path of a port's line
# that is a whole field and names a file that is there (a device name the
# line cannot carry whole is not offered at all).
_veltrane_flash_ports() {
  _veltrane_flash_dequote "$2"
  local word=$REPLY line name rest field
  while IFS= read -r line; do
    [[ $line =~ ^(COM[0-9]+)(  |$) ]] || continue
    name=${BASH_REMATCH[1]}
    [[ $name == "$word"* ]] && COMPREPLY+=("$name")
    rest=${line#"$name"}
    while [[ $rest == "  "* ]]; do
      rest=${rest#"  "}
      field=${rest%%"  "*}
      rest=${rest#"$field"}
      [[ $field == /* && $field == "$word"* ]] && [[ -e $field || -L $field ]] && COMPREPLY+=("$field")
    done
  done <<<"$1"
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
        # COMn and every device path a port line names (its device, its
        # stable by-id name), then any path.
        compopt -o filenames 2>/dev/null
        _veltrane_flash_ports "$("$exe" ports 2>/dev/null)" "$cur"
        if [[ $cur == /* || $cur == [\'\"]/* ]]; then
          _veltrane_flash_files "$cur"
          local -A once=()
          local c unique=()
          for c in "${COMPREPLY[@]}"; do
            [[ -n ${once[$c]+x} ]] && continue
            once[$c]=1
            unique+=("$c")
          done
          COMPREPLY=("${unique[@]}")
        fi
        ;;
      --format) _veltrane_flash_add "$cur" <<<$'auto\nraw\nhex' ;;
      -b | --baud) _veltrane_flash_add "$cur" <<<"115200" ;;
      *)
        case $value in
          FILE | IMAGE | FIRMWARE | DIR | PATH | TRACE | DB) _veltrane_flash_files "$cur" ;;
        esac
        ;;
    esac
    return
  fi

  if [[ $cur == -* ]]; then
    _veltrane_flash_add "$cur" < <(awk '{ print $1 }' <<<"$opts")
  elif [[ -z $cmd || $cmd == help ]]; then
    _veltrane_flash_add "$cur" < <(_veltrane_flash_commands "$exe")
  else
    _veltrane_flash_files "$cur"
  fi
}

complete -F _veltrane_flash veltrane-flash

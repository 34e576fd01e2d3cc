# zsh -f complete.zsh FPATH_DIR 'COMMAND LINE'
# Types the line into an interactive zsh (on a pseudo-terminal, through
# zsh/zpty) with the completion functions of FPATH_DIR, presses Tab, and
# prints every candidate the completion offered, one a line.
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "PROMPT=; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
# Every compadd that adds candidates reports them (markers are built at run
# time, so the echo of these lines holds none).
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a __hits; builtin compadd -A __hits "$@"; local m="<""<H:"; (( $#__hits )) && print -rl -- $m${^__hits}; builtin compadd "$@"; }'
zpty -w z 'zstyle ":completion:*" insert-tab false; zle_end() { print -r -- "<""<END"; exit }; zle -N zle_end; bindkey "^X" zle_end'
zpty -n -w z "$2"$'\t\x18'
local line
while zpty -r z line; do
  [[ $line == *'<<END'* ]] && break
  [[ $line == *'<<H:'* ]] && print -r -- ${${line##*<<H:}%%$'\r'*}
done
zpty -d z

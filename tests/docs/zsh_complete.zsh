# zsh -f zsh_complete.zsh FPATH_DIR SCRATCH WORD...
# Types WORD... and a Tab into an interactive zsh on a pseudo-terminal, with
# FPATH_DIR (holding _quiltra) first in fpath, and prints every candidate
# the completion system offered, one per line, sorted. compadd is wrapped
# to copy what it adds into SCRATCH/hits, so nothing depends on how the
# candidates are drawn on the screen. Tab is bound to a widget that
# completes and then makes SCRATCH/done, and the keys after the Tab are
# sent only once that file is there: typed ahead, a loaded machine's zsh
# read them before it completed, and offered nothing.
# The sentinels are printed as "RE""ADY" and "DO""NE": the terminal echoes
# what is typed at once, and only the command's output may match.
zmodload zsh/zpty || exit 2
dir=$1 scratch=$2
shift 2
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D -d ${(q)scratch}/zcompdump"
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> ${(q)scratch}/hits; builtin compadd \"\$@\"; }"
zpty -w z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
zpty -w z "tab-then-mark() { zle expand-or-complete; : > ${(q)scratch}/done; }; zle -N tab-then-mark; bindkey '^I' tab-then-mark; print RE''ADY"
zpty -r -m z out '*READY*' || exit 2
: > $scratch/hits
zpty -w -n z "$*"$'\t'
for i in {1..600}; do [[ -e $scratch/done ]] && break; sleep 0.1; done
rm -f $scratch/done
zpty -w z $'\C-u'"print DO''NE"
zpty -r -m z out '*DONE*' || exit 2
zpty -d z
sort -u $scratch/hits | grep -v '^$'
exit 0

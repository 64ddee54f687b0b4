# bash completion for fshelper(1): its three commands and their flags, and
# paths and user names as the values of those flags, after a space or "=".
# Plain bash: it needs nothing from the bash-completion package, which loads
# it by the name fshelper from its completions folder; `source` it to try it
# from the source tree.

_fshelper() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W 'fs.disks fs.ensureDirWritable fs.usage' -- "$cur")
    return
  fi
  local flags
  case ${COMP_WORDS[1]} in
    fs.disks) flags='-all' ;;
    fs.ensureDirWritable) flags='-path -username' ;;
    fs.usage) flags='-dirPath' ;;
    *) return ;;
  esac
  # fshelper stops reading flags at the first argument that is not one. A
  # value follows its flag as the next word or after "=", which bash makes a
  # word of its own (it is in COMP_WORDBREAKS): -path=/srv is -path = /srv.
  local i word takes_value=
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $takes_value ]]; then
      [[ $word == = ]] || takes_value=
      continue
    fi
    case $word in
      --) return ;;
      -dirPath | --dirPath | -path | --path | -username | --username) takes_value=$word ;;
      -?*) [[ ${COMP_WORDS[i + 1]-} == = ]] && takes_value=$word ;;
      *) return ;;
    esac
  done
  # Where "=" is no word break, -path=/s is one word, and so are its
  # completions.
  local value=$cur prefix=
  if [[ -n $takes_value && $cur == = ]]; then
    value=
  elif [[ -z $takes_value && $cur == -?*=* ]]; then
    takes_value=${cur%%=*}
    value=${cur#*=}
    prefix=$takes_value=
  fi
  case $takes_value in
    -dirPath | --dirPath)
      compopt -o filenames
      mapfile -t COMPREPLY < <(compgen -f -- "$value")
      ;;
    -path | --path)
      compopt -o filenames
      mapfile -t COMPREPLY < <(compgen -d -- "$value")
      ;;
    -username | --username) mapfile -t COMPREPLY < <(compgen -u -- "$value") ;;
    -all | --all) mapfile -t COMPREPLY < <(compgen -W 'true false' -- "$value") ;;
    '')
      [[ -z $cur || $cur == -* ]] || return
      mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
      ;;
  esac
  [[ -z $prefix ]] || COMPREPLY=("${COMPREPLY[@]/#/"$prefix"}")
}
complete -F _fshelper fshelper

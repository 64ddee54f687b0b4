# bash completion for fshelper(1): its three commands and their flags, and
# paths and user names as the values of those flags. Plain bash: it needs
# nothing from the bash-completion package, which loads it by the name
# fshelper from its completions folder.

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
  # fshelper stops reading flags at the first argument that is not one.
  local i word
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --) return ;;
      -dirPath | --dirPath | -path | --path | -username | --username) ((i++)) ;;
      -?*) ;;
      *) return ;;
    esac
  done
  case ${COMP_WORDS[COMP_CWORD - 1]} in
    -dirPath | --dirPath)
      compopt -o filenames
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -path | --path)
      compopt -o filenames
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -username | --username)
      mapfile -t COMPREPLY < <(compgen -u -- "$cur")
      return
      ;;
  esac
  [[ -z $cur || $cur == -* ]] || return
  mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
}
complete -F _fshelper fshelper

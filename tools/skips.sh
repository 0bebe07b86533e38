# The one list of tests that may skip, each with the condition under which a machine cannot
# run it. tools/test.sh sources this file and fails the run for a skipped (or disabled) test
# that is not named here, or that is named but whose condition does not hold on this machine;
# the ones that cannot run here are printed together at the end of the run.
#
# Add an entry only for a facility that a machine may lack for good (a kernel device, a user
# id); a tool, a display, a bus or anything else that tools/setup.sh installs or the test
# starts itself is a failure when missing, never a skip.

# cannot_run_here NAME: prints why this machine cannot run the CTest test NAME; prints
# nothing when it can (and a skip of NAME is then a failure).
cannot_run_here() {
  case "$1" in
    # The kernel's uinput: the tests open /dev/uinput and read the evdev nodes it makes.
    UinputOnTheKernel.*)
      [ -w /dev/uinput ] || echo "/dev/uinput is missing or not writable" ;;
    # Handing a folder to another user needs root.
    InstallerDownloadsTest.AFolderOfAnotherUserIsRefused)
      [ "$(id -u)" -eq 0 ] || echo "needs root (chown to another user)" ;;
    # File modes that keep a file from being read or written hold for every user but root.
    UinputNode.AReadOnlyNodeIsNotWritable | \
    Faults/FailedLoad.StopsTheStartAndLeavesTheFileAsItIs/unreadable_file)
      [ "$(id -u)" -ne 0 ] || echo "runs as root, which reads and writes files whatever their mode" ;;
    # The Linux fix for a pad that cannot be made shows only where /dev/uinput is not
    # writable; the script's other cases run either way.
    e2e_pages)
      [ ! -w /dev/uinput ] || echo "/dev/uinput is writable, so the pad can be made and its fix is not shown" ;;
    # The network's changes are watched in a network namespace that the test makes on one of
    # its threads, which needs the right to make one (a threaded process cannot make a user
    # namespace to get it).
    NetworkChangesOnTheKernel.*)
      unshare -n true >/dev/null 2>&1 || echo "no network namespace can be made (unshare -n)" ;;
    # The pairing flows run in a user and network namespace of their own (unshare -rn).
    e2e_desktop | e2e_settings | e2e_engine)
      unshare -rn ip link add name mv-probe0 type veth peer name mv-probe1 >/dev/null 2>&1 ||
        echo "no user and network namespace can be made (unshare -rn)" ;;
  esac
}

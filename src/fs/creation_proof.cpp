#include "fs/creation_proof.h"

namespace fshelper {

void CreationWindow::openedAt(const Result<sys::FileTime>& earliest) {
  earliest_ = earliest ? std::optional<sys::FileTime>(*earliest) : std::nullopt;
}

void CreationWindow::closedAt(const Result<sys::FileTime>& latest) {
  latest_ = latest ? std::optional<sys::FileTime>(*latest) : std::nullopt;
}

bool CreationWindow::made(const sys::FileOrigin& origin, std::uint32_t owner,
                          std::uint32_t runningUser) const {
  if (owner != runningUser || !origin.born || !earliest_ || !latest_) return false;
  // Born before the window: made earlier, by whoever. Born after it: a
  // stamp no creation in the window can carry (a clock that was set back
  // since, or a file system whose times are not the kernel's clock).
  return *earliest_ <= *origin.born && *origin.born <= *latest_;
}

}  // namespace fshelper

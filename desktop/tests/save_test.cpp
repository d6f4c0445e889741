// Saving through a temporary file: where a save lands, what it refuses, what it leaves.

#include "desktop/save/save.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/fd.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_bytes;

// Who saves in a case of the table below.
enum class Saver {
  kSelf,         // the tests' own user, whoever that is
  kMayWriteAll,  // one who may write any file: root
  kMayNot,       // one who may not: the tests' own user, or "nobody" when they run as root
  kOthersFiles,  // as kMayNot, among files of another user (root's)
  kThird,        // a user who owns nothing in the folder: neither root nor "nobody"
};

// The user who may not write every file; none when the tests run as root and there is no
// "nobody" to save as.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  bool forked = false;  // saves in a child process that gave up root
};
std::optional<User> unprivileged_user() {
  if (geteuid() != 0) return User{geteuid(), getegid(), false};
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return User{pw->pw_uid, pw->pw_gid, true};
}

// A user with no name and no files, beside root and "nobody"; none when the tests do not run as
// root, which alone may become them.
std::optional<User> third_user() {
  if (geteuid() != 0) return std::nullopt;
  for (uid_t id = 60000; id > 50000; --id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return User{id, id, true};
  }
  return std::nullopt;
}

// Gives `p` to the unprivileged user (nothing changes when that is the tests' own).
void give(const fs::path& p) {
  const auto user = unprivileged_user();
  ASSERT_TRUE(user);
  ASSERT_EQ(lchown(p.c_str(), user->uid, user->gid), 0) << p;
}

// Runs `work` in a child process and gives the text it returned; a text starting with "skip: "
// when no child could be had.
std::string in_child(const std::function<std::string()>& work) {
  int out[2];
  if (pipe(out) != 0) return "skip: no pipe to a child process";
  const pid_t pid = fork();
  if (pid < 0) return "skip: no child process";
  if (pid == 0) {
    close(out[0]);
    const std::string text = work();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) text.append(buf, size_t(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child process failed";
  return text;
}

// What a save as the user answered: "" or the error text; a text starting with "skip: " when it
// could not be tried.
std::string save_as(const User& user, const fs::path& folder, const fs::path& target,
                    const ByteVec& bytes) {
  auto answer = [&] {
    auto r = save_file(target, bytes);
    return r ? std::string() : save_error_text(r.error());
  };
  if (!user.forked) return answer();
  return in_child([&]() -> std::string {
    if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
      return "skip: root could not be given up in a child process";
    }
    if (access(folder.c_str(), X_OK) != 0) {
      return "skip: the scratch folder is out of reach of another user";
    }
    return answer();
  });
}

// Every name under `folder`, links not followed, sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.push_back(e.path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct SaveCase {
  std::string what;
  std::string target;                          // file name in a fresh folder
  std::function<void(const fs::path&)> setup;  // gets the folder
  std::string error;              // "" when the save succeeds; "@" stands for the folder
  std::vector<std::string> left;  // every name under the folder afterwards
  Saver saver = Saver::kSelf;
  std::optional<mode_t> mode = std::nullopt;  // of the file at the target afterwards
  bool user_owns = false;   // the file at the target is the unprivileged user's afterwards
  bool needs_root = false;  // the setup gives files to another user
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.what; }

class Saves : public testing::TestWithParam<SaveCase> {};

void chmod_ok(const fs::path& p, mode_t mode) { ASSERT_EQ(chmod(p.c_str(), mode), 0) << p; }

std::vector<SaveCase> save_cases() {
  const std::string n255(255, 'a'), n252(252, 'b'), n256(256, 'c');
  auto old_photo = [](mode_t mode) {
    return [mode](const fs::path& d) {
      write_bytes(d / "out.jpg", "old");
      chmod_ok(d / "out.jpg", mode);
    };
  };
  // A sticky folder anyone may write, as the shared temporary folder is, holding a link
  // "shared/out.jpg" to the photo beside it.
  auto shared_link = [](bool others) {
    return [others](const fs::path& d) {
      write_bytes(d / "photo.jpg", "old");
      fs::create_directory(d / "shared");
      chmod_ok(d / "shared", 01777);
      fs::create_symlink("../photo.jpg", d / "shared" / "out.jpg");
      if (others) give(d / "shared" / "out.jpg");
    };
  };
  // The same folder holding a regular file "shared/out.jpg" of the unprivileged user's that
  // anyone may write; the folder is theirs too when `theirs`. A folder of another `mode` (01775,
  // 01770, 02775: its group may write it; 0777: not sticky) belongs to the group of `member`.
  auto shared_file = [](bool theirs, mode_t mode = 01777, Saver member = Saver::kSelf) {
    return [=](const fs::path& d) {
      fs::create_directory(d / "shared");
      if (theirs) give(d / "shared");
      if (member != Saver::kSelf) {
        const auto user = member == Saver::kThird ? third_user() : unprivileged_user();
        ASSERT_TRUE(user);
        ASSERT_EQ(lchown((d / "shared").c_str(), uid_t(-1), user->gid), 0);
      }
      chmod_ok(d / "shared", mode);
      write_bytes(d / "shared" / "out.jpg", "old");
      chmod_ok(d / "shared" / "out.jpg", 0666);
      give(d / "shared" / "out.jpg");
    };
  };
  // A photo of the user's that belongs to a group they are not in (root's).
  auto others_group = [](mode_t mode) {
    return [mode](const fs::path& d) {
      write_bytes(d / "out.jpg", "old");
      chmod_ok(d / "out.jpg", mode);
      give(d / "out.jpg");
      ASSERT_EQ(lchown((d / "out.jpg").c_str(), uid_t(-1), 0), 0);
    };
  };
  // What sits at the old temporary name is the user's and stays as it was.
  return {
      {"plain", "out.jpg", [](const fs::path&) {}, "", {"out.jpg"}},
      {"replaces the target, keeps a file at its temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "out.jpg", "old");
         write_bytes(d / "out.jpg.tmp", "notes");
       },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"the target is a folder",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg"); },
       "rename to @/out.jpg: Is a directory (os error 21)",
       {"out.jpg"}},
      {"the folder itself",
       "",
       [](const fs::path&) {},
       "rename to @/: Not a directory (os error 20)",
       {}},
      {"the folder is missing",
       "missing/out.jpg",
       [](const fs::path&) {},
       "write @/missing/out.jpg: No such file or directory (os error 2)",
       {}},
      {"a FIFO at the temporary name",
       "out.jpg",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.jpg.tmp").c_str(), 0600), 0); },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"a folder at the temporary name",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg.tmp"); },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"a link at the temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "victim", "notes");
         fs::create_symlink(d / "victim", d / "out.jpg.tmp");
       },
       "",
       {"out.jpg", "out.jpg.tmp", "victim"}},
      {"a hard link at the temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "victim", "notes");
         fs::create_hard_link(d / "victim", d / "out.jpg.tmp");
       },
       "",
       {"out.jpg", "out.jpg.tmp", "victim"}},
      // Only a regular file is put over: a FIFO or a device in the target's place stays itself.
      {"a FIFO at the target",
       "out.jpg",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.jpg").c_str(), 0600), 0); },
       "write @/out.jpg: not a regular file",
       {"out.jpg"}},
      {"a link to a FIFO at the target",
       "out.jpg",
       [](const fs::path& d) {
         ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
         fs::create_symlink(d / "pipe", d / "out.jpg");
       },
       "write @/out.jpg: not a regular file",
       {"out.jpg", "pipe"}},
      {"a link to a folder at the target",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_directory_symlink(d / "sub", d / "out.jpg");
       },
       "write @/out.jpg: not a regular file",
       {"out.jpg", "sub"}},
      // A link stays: the file it leads to is replaced, in that file's own folder.
      {"a link to a regular file at the target",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "photo.jpg", "old");
         fs::create_symlink(d / "photo.jpg", d / "out.jpg");
       },
       "",
       {"out.jpg", "photo.jpg"}},
      {"a relative link to a file in another folder",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "photos");
         write_bytes(d / "photos" / "photo.jpg", "old");
         fs::create_symlink("photos/photo.jpg", d / "out.jpg");
       },
       "",
       {"out.jpg", "photos", "photos/photo.jpg"}},
      // The second link is read from its own folder, not from the target's.
      {"a chain of links",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "links");
         fs::create_directory(d / "photos");
         write_bytes(d / "photos" / "photo.jpg", "old");
         fs::create_symlink("../photos/photo.jpg", d / "links" / "next");
         fs::create_symlink(d / "links" / "next", d / "out.jpg");
       },
       "",
       {"links", "links/next", "out.jpg", "photos", "photos/photo.jpg"}},
      // Anyone may have planted a link in a sticky folder that anyone may write: it is followed
      // only when it is the saver's own or the folder owner's.
      {"a link of another user in a sticky folder",
       "shared/out.jpg",
       shared_link(true),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"photo.jpg", "shared", "shared/out.jpg"},
       Saver::kSelf,
       std::nullopt,
       false,
       true},
      {"the user's own link in a sticky folder",
       "shared/out.jpg",
       shared_link(false),
       "",
       {"photo.jpg", "shared", "shared/out.jpg"}},
      {"the folder owner's link in a sticky folder, saved by another user",
       "shared/out.jpg",
       [=](const fs::path& d) {
         shared_link(false)(d);
         give(d / "photo.jpg");
       },
       "",
       {"photo.jpg", "shared", "shared/out.jpg"},
       Saver::kMayNot},
      // Anyone may have put a file there too: only the saver's own and the folder owner's are
      // replaced, wherever the links that lead to it stand.
      {"another user's file in a sticky folder, saved by root",
       "shared/out.jpg",
       shared_file(false),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"another user's file in a sticky folder, saved by a third user",
       "shared/out.jpg",
       shared_file(false),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kThird,
       0666,
       true},
      {"another user's file in a sticky folder, through a link of the saver's",
       "out.jpg",
       [=](const fs::path& d) {
         shared_file(false)(d);
         fs::create_symlink("shared/out.jpg", d / "out.jpg");
       },
       "write @/out.jpg: Permission denied (os error 13)",
       {"out.jpg", "shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"the saver's own file in a sticky folder",
       "shared/out.jpg",
       shared_file(false),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayNot,
       0666,
       true},
      {"the folder owner's file in a sticky folder, saved by root",
       "shared/out.jpg",
       shared_file(true),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      // Where its group may write it, one of the group may have put a file there: the same holds
      // for regular files, before anything is written. Links there are followed, as the system
      // protects them only where anyone may write.
      {"another user's file in a 1775 sticky folder, saved by root",
       "shared/out.jpg",
       shared_file(false, 01775, Saver::kMayNot),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"another user's file in a 1770 sticky folder, saved by root",
       "shared/out.jpg",
       shared_file(false, 01770, Saver::kMayNot),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"another user's file in a 1775 sticky folder, saved by a third user of its group",
       "shared/out.jpg",
       shared_file(false, 01775, Saver::kThird),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kThird,
       0666,
       true},
      {"another user's file in a 1770 sticky folder, saved by a third user of its group",
       "shared/out.jpg",
       shared_file(false, 01770, Saver::kThird),
       "write @/shared/out.jpg: Permission denied (os error 13)",
       {"shared", "shared/out.jpg"},
       Saver::kThird,
       0666,
       true},
      {"the folder owner's file in a 1775 sticky folder, saved by root",
       "shared/out.jpg",
       shared_file(true, 01775, Saver::kMayNot),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"the saver's own file in a 1770 sticky folder",
       "shared/out.jpg",
       shared_file(false, 01770, Saver::kMayNot),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayNot,
       0666,
       true},
      {"a link of another user in a 1775 sticky folder",
       "shared/out.jpg",
       [=](const fs::path& d) {
         shared_link(true)(d);
         chmod_ok(d / "shared", 01775);
       },
       "",
       {"photo.jpg", "shared", "shared/out.jpg"},
       Saver::kSelf,
       std::nullopt,
       false,
       true},
      // Without the sticky bit, whoever may write the folder may replace any file in it, as the
      // system lets them: another user's file is replaced and keeps its bits, and its owner where
      // the saver may give it.
      {"another user's file in a 777 folder, not sticky, saved by root",
       "shared/out.jpg",
       shared_file(false, 0777),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"another user's file in a 777 folder, not sticky, saved by a third user",
       "shared/out.jpg",
       shared_file(false, 0777),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kThird,
       0666},
      {"the folder owner's file in a 777 folder, not sticky, saved by root",
       "shared/out.jpg",
       shared_file(true, 0777),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"the saver's own file in a 777 folder, not sticky",
       "shared/out.jpg",
       shared_file(false, 0777),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayNot,
       0666,
       true},
      {"another user's file in a 2775 folder, not sticky, saved by root",
       "shared/out.jpg",
       shared_file(false, 02775, Saver::kMayNot),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"another user's file in a 2775 folder, not sticky, saved by a third user of its group",
       "shared/out.jpg",
       shared_file(false, 02775, Saver::kThird),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kThird,
       0666},
      {"the folder owner's file in a 2775 folder, not sticky, saved by root",
       "shared/out.jpg",
       shared_file(true, 02775, Saver::kMayNot),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayWriteAll,
       0666,
       true},
      {"the saver's own file in a 2775 folder, not sticky",
       "shared/out.jpg",
       shared_file(false, 02775, Saver::kMayNot),
       "",
       {"shared", "shared/out.jpg"},
       Saver::kMayNot,
       0666,
       true},
      // Only a link to no file is replaced: one whose file cannot be looked at is refused.
      {"a link into a folder the user may not search",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "private");
         write_bytes(d / "private" / "photo.jpg", "old");
         fs::create_symlink("private/photo.jpg", d / "out.jpg");
         chmod_ok(d / "private", 0);
       },
       "write @/out.jpg: Permission denied (os error 13)",
       {"out.jpg", "private", "private/photo.jpg"},
       Saver::kMayNot,
       std::nullopt,
       false,
       true},
      {"a link through a file as though it were a folder",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "photo.jpg", "old");
         fs::create_symlink("photo.jpg/x", d / "out.jpg");
       },
       "write @/out.jpg: Not a directory (os error 20)",
       {"out.jpg", "photo.jpg"}},
      {"a loop of links at the target",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_symlink("back.jpg", d / "out.jpg");
         fs::create_symlink("out.jpg", d / "back.jpg");
       },
       "write @/out.jpg: Too many levels of symbolic links (os error 40)",
       {"back.jpg", "out.jpg"}},
      {"a dangling link at the target",
       "out.jpg",
       [](const fs::path& d) { fs::create_symlink(d / "gone", d / "out.jpg"); },
       "",
       {"out.jpg"}},
      {"a link to a dangling link at the target",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_symlink(d / "gone", d / "next");
         fs::create_symlink(d / "next", d / "out.jpg");
       },
       "",
       {"next", "out.jpg"}},
      {"255 bytes", n255, [](const fs::path&) {}, "", {n255}},
      {"252 bytes", n252, [](const fs::path&) {}, "", {n252}},
      {"256 bytes",
       n256,
       [](const fs::path&) {},
       "rename to @/" + n256 + ": File name too long (os error 36)",
       {}},
      // The replaced file keeps who may read and write it.
      {"a private photo", "out.jpg", old_photo(0600), "", {"out.jpg"}, Saver::kSelf, 0600},
      {"a read-only photo, saved by one who may write anything",
       "out.jpg",
       old_photo(0444),
       "",
       {"out.jpg"},
       Saver::kMayWriteAll,
       0444},
      {"a read-only photo, saved by its owner",
       "out.jpg",
       [=](const fs::path& d) {
         old_photo(0444)(d);
         give(d / "out.jpg");
       },
       "write @/out.jpg: Permission denied (os error 13)",
       {"out.jpg"},
       Saver::kMayNot,
       0444},
      {"a private photo of the user, saved by one who may write anything",
       "out.jpg",
       [=](const fs::path& d) {
         old_photo(0640)(d);
         give(d / "out.jpg");
       },
       "",
       {"out.jpg"},
       Saver::kMayWriteAll,
       0640,
       true},
      {"a photo of another user that the user may not write",
       "out.jpg",
       old_photo(0644),
       "write @/out.jpg: Permission denied (os error 13)",
       {"out.jpg"},
       Saver::kOthersFiles,
       0644},
      // The owner cannot be given back: the file becomes the saver's, with the same bits.
      {"a photo of another user that everyone may write",
       "out.jpg",
       old_photo(0666),
       "",
       {"out.jpg"},
       Saver::kOthersFiles,
       0666,
       true},
      // Nor the group: the bits it had go to no other group beyond what others may.
      {"a private photo of a group the user is not in",
       "out.jpg",
       others_group(0640),
       "",
       {"out.jpg"},
       Saver::kMayNot,
       0600,
       true,
       true},
      {"a photo others may read, of a group the user is not in",
       "out.jpg",
       others_group(0664),
       "",
       {"out.jpg"},
       Saver::kMayNot,
       0644,
       true,
       true},
      // Saved through a folder the user may not write: the new file is made beside the photo.
      {"a link in a folder the user may not write",
       "links/out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "links");
         fs::create_directory(d / "photos");
         write_bytes(d / "photos" / "photo.jpg", "old");
         give(d / "photos");
         give(d / "photos" / "photo.jpg");
         fs::create_symlink("../photos/photo.jpg", d / "links" / "out.jpg");
         chmod_ok(d / "links", 0555);
       },
       "",
       {"links", "links/out.jpg", "photos", "photos/photo.jpg"},
       Saver::kMayNot},
  };
}

std::string case_name(const testing::TestParamInfo<SaveCase>& info) {
  std::string name = info.param.what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TEST_P(Saves, TouchNothingButTheirTargetAndLeaveNothingBehind) {
  const SaveCase& c = GetParam();
  const ByteVec bytes = {'n', 'e', 'w'};
  std::optional<User> user;
  if (c.saver == Saver::kMayWriteAll && geteuid() != 0) {
    GTEST_SKIP() << "needs a user who may write any file; the tests run as one who may not";
  }
  if ((c.saver == Saver::kOthersFiles || c.needs_root) && geteuid() != 0) {
    GTEST_SKIP() << "needs files of another user, which only tests run as root can make";
  }
  if (c.saver == Saver::kMayNot || c.saver == Saver::kOthersFiles) {
    user = unprivileged_user();
    if (!user) GTEST_SKIP() << "needs a user who may not write every file: there is no \"nobody\"";
  }
  if (c.saver == Saver::kThird) {
    user = third_user();
    if (!user) GTEST_SKIP() << "needs a third user, whom only tests run as root can become";
  }
  TempDir dir;
  if (user) {
    give(dir.path);
    chmod_ok(dir.path, 0755);
  }
  c.setup(dir.path);
  if (HasFatalFailure()) return;
  const fs::path target = dir.path / c.target;
  std::error_code ec;  // a name too long to look at is none
  const auto own_type = fs::symlink_status(target, ec).type();
  const auto led_type = fs::status(target, ec).type();
  const fs::path link = own_type == fs::file_type::symlink ? fs::read_symlink(target) : fs::path();
  const std::string old_text = led_type == fs::file_type::regular ? read_text(target) : "";

  const std::string error = user ? save_as(*user, dir.path, target, bytes) : [&] {
    auto r = save_file(target, bytes);
    return r ? std::string() : save_error_text(r.error());
  }();
  // Folders the user may not write are made writable again, for TempDir to remove them.
  for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
    if (e.symlink_status().type() == fs::file_type::directory) chmod_ok(e.path(), 0755);
  }
  if (error.starts_with("skip: ")) GTEST_SKIP() << error.substr(6);

  std::string want = c.error;
  if (!want.empty()) want.replace(want.find('@'), 1, dir.path.string());
  EXPECT_EQ(error, want);
  if (c.error.empty()) {
    EXPECT_EQ(read_text(target), "new");
  }
  EXPECT_EQ(tree_of(dir.path), c.left);
  if (c.error.empty() &&
      !(own_type == fs::file_type::symlink && led_type == fs::file_type::regular)) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  } else {
    // A refused save leaves the target what it was, links and what they lead to alike; a link to
    // a file stays as it was, whatever happens to the file.
    EXPECT_EQ(fs::symlink_status(target, ec).type(), own_type);
    EXPECT_EQ(fs::status(target, ec).type(), led_type);
    if (own_type == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(target), link);
    }
    if (!c.error.empty() && led_type == fs::file_type::regular) {
      EXPECT_EQ(read_text(target), old_text);
    }
  }
  struct stat st {};
  if (c.mode || c.user_owns) {
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
  }
  if (c.mode) {
    EXPECT_EQ(st.st_mode & 07777, *c.mode);
  }
  if (c.user_owns) {
    const auto u = unprivileged_user();
    ASSERT_TRUE(u);
    EXPECT_EQ(st.st_uid, u->uid);
    EXPECT_EQ(st.st_gid, u->gid);
  }
  for (const char* kept : {"out.jpg.tmp", "victim"}) {
    if (fs::is_regular_file(dir.path / kept)) {
      EXPECT_EQ(read_text(dir.path / kept), "notes");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Saves, testing::ValuesIn(save_cases()), case_name);

// No name at all: nothing is made in the working folder.
TEST(Files, SavesToNoNameAreRefused) {
  EXPECT_EQ(save_error_text(save_file("", ByteVec{1}).error()),
            "write : No such file or directory (os error 2)");
}

TEST(Files, SavesToOneTargetAtOnceEachPutAWholeFile) {
  TempDir dir;
  const fs::path target = dir.path / "out.jpg";
  constexpr int kSavers = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      // Sizes differ, so a file made of two saves' bytes would show.
      const ByteVec bytes(size_t(64 << 10) + size_t(t) * 4099, uint8_t(t));
      for (int i = 0; i < 8; ++i) {
        if (auto r = save_file(target, bytes); !r) {
          ADD_FAILURE() << save_error_text(r.error());
          ++failures;
        }
        auto now = read_regular_file(target);
        ASSERT_TRUE(now) << now.error();
        const uint8_t who = now->front();
        EXPECT_EQ(now->size(), size_t(64 << 10) + size_t(who) * 4099);
        EXPECT_EQ(std::count(now->begin(), now->end(), who), ptrdiff_t(now->size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
}

TEST(Files, AFailedWriteRemovesTheTemporaryFile) {
  TempDir dir;
  write_bytes(dir.path / "out.jpg", "old");
  // The file size limit makes the write fail half way, as a full disk would.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_file(dir.path / "out.jpg", ByteVec(5000, 7));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(save_error_text(r.error()),
            "write " + (dir.path / "out.jpg").string() + ": File too large (os error 27)");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "old");
}

// Puts `seam` in every save for the life of the object.
struct Seam {
  explicit Seam(std::function<void(SaveStage, const fs::path&)> seam) {
    set_save_seam(std::move(seam));
  }
  ~Seam() { set_save_seam(nullptr); }
};

// The temporary file never shows more than the finished file: a new file has its final mode, the
// one the system gives (0666 less the umask), from its creation; one that replaces another is its
// owner's alone until it has the old file's mode.
TEST(Files, TheTemporaryFileIsPrivateUntilItHasItsFinalMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> old;  // the replaced file's mode; none for a new file
    mode_t want;
  };
  const Case cases[] = {
      {022, std::nullopt, 0644}, {002, std::nullopt, 0664}, {0, std::nullopt, 0666},
      {077, std::nullopt, 0600}, {022, 0664, 0664},         {077, 0644, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
    TempDir dir;
    const fs::path target = dir.path / "out.jpg";
    if (c.old) {
      write_bytes(target, "old");
      chmod_ok(target, *c.old);
    }
    std::optional<mode_t> made;
    Seam seam([&](SaveStage stage, const fs::path& temp) {
      struct stat st {};
      if (stage == SaveStage::kCreated && ::stat(temp.c_str(), &st) == 0) made = st.st_mode & 07777;
    });
    const mode_t old_mask = ::umask(c.umask);
    auto r = save_file(target, ByteVec{'n', 'e', 'w'});
    ::umask(old_mask);
    ASSERT_TRUE(r) << save_error_text(r.error());
    ASSERT_TRUE(made);
    if (c.old) {
      EXPECT_EQ(*made & 077, 0u) << std::oct << *made;
    } else {
      EXPECT_EQ(*made, c.want) << std::oct << *made;
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
  }
}

// Makes the calling process a mount namespace of its own, whose mounts no other process sees:
// "" or why it could not.
std::string own_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace of the test's own can be made";
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "skip: the mounts cannot be made private to the test";
  }
  return "";
}

// The bytes of an ACL as the system keeps it in an extended attribute: a version, then each entry
// (tag, permissions, id) in little-endian order, the entries sorted by tag.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = UINT32_MAX;  // a user's or group's own entries have none
};
std::string acl_bytes(std::initializer_list<AclEntry> entries) {
  std::string out;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// The access ACL that `p` holds beside its mode; none when its mode says it all.
std::optional<std::string> access_acl(const fs::path& p) {
  char buf[256];
  const ssize_t n = getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file that replaces nothing is made as a plain open(..., 0666) makes one beside it: its mode
// and access ACL come from the umask or the folder's default ACL, whether /proc is there or not.
TEST(Files, ANewFileIsMadeAsAPlainOpenMakesOne) {
  enum class Where { kPlainFolder, kDefaultAcl, kNoProc };
  // A named user, and nothing for others: the umask does not count under it.
  const std::string default_acl = acl_bytes({{0x01, 6},         // the owner: rw
                                             {0x02, 6, 65534},  // a named user: rw
                                             {0x04, 4},         // the group: r
                                             {0x10, 6},         // the mask: rw
                                             {0x20, 0}});       // others: none
  for (const Where where : {Where::kPlainFolder, Where::kDefaultAcl, Where::kNoProc}) {
    for (const mode_t mask : {022, 077, 002}) {
      SCOPED_TRACE(testing::Message() << "case " << int(where) << ", umask 0" << std::oct << mask);
      TempDir dir;
      if (where == Where::kDefaultAcl && setxattr(dir.path.c_str(), "system.posix_acl_default",
                                                  default_acl.data(), default_acl.size(), 0) != 0) {
        GTEST_SKIP() << "the scratch folder's file system takes no ACL: " << std::strerror(errno);
      }
      const std::string text = in_child([&]() -> std::string {
        if (where == Where::kNoProc) {
          if (auto why = own_mount_namespace(); !why.empty()) return why;
          if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return "skip: /proc stays";
        }
        ::umask(mask);
        const int fd =
            ::open((dir.path / "plain.jpg").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return std::string("open: ") + std::strerror(errno);
        ::close(fd);
        auto r = save_file(dir.path / "saved.jpg", ByteVec{'n', 'e', 'w'});
        return r ? std::string() : save_error_text(r.error());
      });
      if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
      ASSERT_EQ(text, "");
      EXPECT_EQ(mode_of(dir.path / "saved.jpg"), mode_of(dir.path / "plain.jpg"))
          << std::oct << mode_of(dir.path / "saved.jpg") << " against "
          << mode_of(dir.path / "plain.jpg");
      EXPECT_EQ(access_acl(dir.path / "saved.jpg"), access_acl(dir.path / "plain.jpg"));
      EXPECT_EQ(access_acl(dir.path / "plain.jpg").has_value(), where == Where::kDefaultAcl);
    }
  }
}

// The system follows no link on a file system mounted not to, and neither does a save: it is
// refused in the system's words. Run in a child process with mounts of its own.
TEST(Files, LinksWhereTheSystemFollowsNoneAreNotFollowed) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> setup;  // gets the folder, its "nosym" so mounted
    std::string target;
    std::string error;  // "" when the save succeeds; "@" stands for the folder
    std::string file;   // the file the save would replace, "new" afterwards or as it was
  };
  const Case cases[] = {
      {"a link on it",
       [](const fs::path& d) {
         write_bytes(d / "nosym" / "photo.jpg", "old");
         fs::create_symlink("photo.jpg", d / "nosym" / "out.jpg");
       },
       "nosym/out.jpg", "write @/nosym/out.jpg: Too many levels of symbolic links (os error 40)",
       "nosym/photo.jpg"},
      {"a link elsewhere, to a link on it",
       [](const fs::path& d) {
         write_bytes(d / "nosym" / "photo.jpg", "old");
         fs::create_symlink("photo.jpg", d / "nosym" / "next.jpg");
         fs::create_symlink("nosym/next.jpg", d / "out.jpg");
       },
       "out.jpg", "write @/out.jpg: Too many levels of symbolic links (os error 40)",
       "nosym/photo.jpg"},
      {"a file on it", [](const fs::path& d) { write_bytes(d / "nosym" / "out.jpg", "old"); },
       "nosym/out.jpg", "", "nosym/out.jpg"},
      {"a link elsewhere, to a file on it",
       [](const fs::path& d) {
         write_bytes(d / "nosym" / "photo.jpg", "old");
         fs::create_symlink("nosym/photo.jpg", d / "out.jpg");
       },
       "out.jpg", "", "nosym/photo.jpg"},
  };
  TempDir dir;
  const std::string text = in_child([&]() -> std::string {
    if (auto why = own_mount_namespace(); !why.empty()) return why;
    std::string text;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const fs::path d = dir.path / std::to_string(i);
      fs::create_directories(d / "nosym");
      if (mount("none", (d / "nosym").c_str(), "tmpfs", MS_NOSYMFOLLOW, nullptr) != 0) {
        return "skip: no file system can be mounted not to follow links";
      }
      // The system's own answer there, without which the case says nothing.
      fs::create_symlink(".", d / "nosym" / "probe");
      if (Fd(::open((d / "nosym" / "probe").c_str(), O_PATH | O_CLOEXEC)).ok() || errno != ELOOP) {
        return "skip: the system follows links where it was told not to";
      }
      fs::remove(d / "nosym" / "probe");
      c.setup(d);
      auto r = save_file(d / c.target, ByteVec{'n', 'e', 'w'});
      text += c.what + ": " + (r ? std::string() : save_error_text(r.error())) + ", " +
              read_text(d / c.file) + ", " + (fs::is_symlink(d / c.target) ? "a link" : "a file") +
              "\n";
    }
    return text;
  });
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  std::string want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string error = c.error;
    if (!error.empty()) error.replace(error.find('@'), 1, (dir.path / std::to_string(i)).string());
    want += c.what + ": " + error + ", " + (error.empty() ? "new" : "old") + ", " +
            (c.target == c.file ? "a file" : "a link") + "\n";
  }
  EXPECT_EQ(text, want);
}

// A save lands in the folder it began in, however that folder is renamed or relinked while the
// file is written, and leaves nothing behind.
TEST(Files, ASaveLandsInTheFolderItBeganIn) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> meanwhile;  // gets the scratch folder
    std::vector<std::string> left;
    std::string landed;
  };
  const Case cases[] = {
      {"the folder renamed",
       [](const fs::path& d) { fs::rename(d / "a", d / "moved"); },
       {"b", "cur", "moved", "moved/out.jpg"},
       "moved/out.jpg"},
      {"the link to the folder pointed elsewhere",
       [](const fs::path& d) {
         fs::remove(d / "cur");
         fs::create_directory_symlink("b", d / "cur");
       },
       {"a", "a/out.jpg", "b", "cur"},
       "a/out.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir.path / "a");
    fs::create_directory(dir.path / "b");
    fs::create_directory_symlink("a", dir.path / "cur");
    Seam seam([&](SaveStage stage, const fs::path&) {
      if (stage == SaveStage::kWritten) c.meanwhile(dir.path);
    });
    auto r = save_file(dir.path / "cur" / "out.jpg", ByteVec{'n', 'e', 'w'});
    EXPECT_TRUE(r) << save_error_text(r.error());
    EXPECT_EQ(tree_of(dir.path), c.left);
    EXPECT_EQ(read_text(dir.path / c.landed), "new");
  }
}

// A save never replaces the file it is told to keep (the open photo), however that file comes to
// stand where the save puts its own, until the rename.
TEST(Files, TheFileToKeepIsLookedForJustBeforeTheRename) {
  struct Case {
    std::string what;
    std::string link;                                // where out.jpg leads at the start
    std::function<void(const fs::path&)> meanwhile;  // while the file is written
    bool kept;                                       // refused for the file to keep
    std::string other;                               // other.jpg afterwards
  };
  const Case cases[] = {
      {"a link to another file", "other.jpg", nullptr, false, "new"},
      {"a link to the photo", "photo.jpg", nullptr, true, "other"},
      // The link is followed once: the save goes on to the file it led to.
      {"the link pointed at the photo meanwhile", "other.jpg",
       [](const fs::path& d) {
         fs::remove(d / "out.jpg");
         fs::create_symlink("photo.jpg", d / "out.jpg");
       },
       false, "new"},
      {"the photo put in the place of the file the link leads to", "other.jpg",
       [](const fs::path& d) {
         fs::remove(d / "other.jpg");
         fs::create_hard_link(d / "photo.jpg", d / "other.jpg");
       },
       true, "photo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_bytes(dir.path / "photo.jpg", "photo");
    write_bytes(dir.path / "other.jpg", "other");
    fs::create_symlink(c.link, dir.path / "out.jpg");
    const auto photo = file_id((dir.path / "photo.jpg").string());
    ASSERT_TRUE(photo);
    Seam seam([&](SaveStage stage, const fs::path&) {
      if (stage == SaveStage::kWritten && c.meanwhile) c.meanwhile(dir.path);
    });
    auto r = save_file(dir.path / "out.jpg", ByteVec{'n', 'e', 'w'}, {.keep = photo});
    if (c.kept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().failure, SaveFailure::kKept);
    } else {
      EXPECT_TRUE(r) << save_error_text(r.error());
    }
    EXPECT_EQ(read_text(dir.path / "photo.jpg"), "photo");
    EXPECT_EQ(read_text(dir.path / "other.jpg"), c.other);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"other.jpg", "out.jpg", "photo.jpg"}));
  }
}

// What stands where the file goes is looked at again just before the rename: a FIFO put there
// while the file was written stays itself.
TEST(Files, WhatStandsWhereTheFileGoesIsLookedAtAgainJustBeforeTheRename) {
  struct Case {
    std::string what;
    std::string target;  // photo.jpg, or a link to it
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"at the target", "photo.jpg", {"photo.jpg"}},
      {"where the target's link leads", "out.jpg", {"out.jpg", "photo.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_bytes(dir.path / "photo.jpg", "old");
    if (c.target != "photo.jpg") fs::create_symlink("photo.jpg", dir.path / c.target);
    Seam seam([&](SaveStage stage, const fs::path&) {
      if (stage != SaveStage::kWritten) return;
      fs::remove(dir.path / "photo.jpg");
      EXPECT_EQ(mkfifo((dir.path / "photo.jpg").c_str(), 0600), 0);
    });
    auto r = save_file(dir.path / c.target, ByteVec{'n', 'e', 'w'});
    ASSERT_FALSE(r);
    EXPECT_EQ(save_error_text(r.error()),
              "write " + (dir.path / c.target).string() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path / "photo.jpg")));
    EXPECT_EQ(names_in(dir.path), c.left);
  }
}

// A process about to end removes the temporary files of its saves under way, and puts none in
// place from then on. Run in a child process, for which the end is final.
TEST(Files, EndingSavesRemovesTheirTemporaryFiles) {
  TempDir dir;
  write_bytes(dir.path / "out.jpg", "old");
  const std::string text = in_child([&] {
    // The end comes while a save has its file written, before the rename.
    set_save_seam([&](SaveStage stage, const fs::path&) {
      if (stage == SaveStage::kWritten) end_saves();
    });
    std::string text;
    for (const char* name : {"out.jpg", "later.jpg"}) {
      auto r = save_file(dir.path / name, ByteVec(100000, 1));
      text += (r ? std::string("saved") : save_error_text(r.error())) + "\n";
    }
    return text;
  });
  EXPECT_EQ(text, "rename to " + (dir.path / "out.jpg").string() +
                      ": Operation canceled (os error 125)\nwrite " +
                      (dir.path / "later.jpg").string() + ": Operation canceled (os error 125)\n");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "old");
}

}  // namespace
}  // namespace bw

// Times "vault_save" (history version, pruning, atomic write, backup mirror
// with its own version) against a plain `cp` + `sync` of the same file.
// A save prunes only the versions it made itself (the settings record them),
// so ten untimed saves come first: then every timed save makes one version
// and prunes one, beside the vault and beside its backup copy.
//
//   save_bench WORKDIR [ROUNDS]
// Environment: SAVE_SIZES (MiB, comma-separated; default "1,10"),
// SAVE_BACKUP=0 (no backup folder: the save's own disk work only).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "settings/config.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct StepClock final : WallClock {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point now() const override { return t; }
};

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKDIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::mt19937_64 rng(42);

  fmt::print("{:>8}  {:>14}  {:>14}  {:>7}\n", "size", "vault_save ms", "cp+sync ms", "ratio");
  std::vector<std::size_t> sizes;
  for (std::string list = std::getenv("SAVE_SIZES") ? std::getenv("SAVE_SIZES") : "1,10"; !list.empty();) {
    const auto comma = list.find(',');
    sizes.push_back(std::stoul(list.substr(0, comma)));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const bool with_backup = !(std::getenv("SAVE_BACKUP") && std::string(std::getenv("SAVE_BACKUP")) == "0");
  for (const std::size_t mib : sizes) {
    const std::size_t size = mib << 20;
    const fs::path root = work / fmt::format("save-{}m", mib);
    fs::remove_all(root);
    const fs::path data = root / "data", vaults = root / "vaults", backup = root / "backup", plain = root / "plain";
    for (const auto& d : {data, vaults, backup, plain}) fs::create_directories(d);
    ::setenv("VAULT_HOME", data.c_str(), 1);

    config::AppConfig settings = config::load_config(data);
    settings.keepVersions = 10;
    if (with_backup) settings.backupDir = backup.string();
    if (!config::save_config(data, settings)) return 1;

    // Ten files named like versions beside the vault and beside its backup
    // copy, which no save prunes (it did not make them); the untimed saves
    // below make the ten of its own that the timed ones prune.
    const fs::path vault = vaults / "vault.kdbx";
    std::string bytes = random_bytes(size, rng);
    put(vault, bytes);
    put(backup / "vault.kdbx", bytes);
    for (int i = 0; i < 10; ++i) {
      const std::string name = fmt::format("vault.kdbx.2000010{}-0000.bak", i);
      put(vaults / name, bytes);
      put(backup / name, bytes);
    }

    StepClock clock;
    for (int r = 0; r < static_cast<int>(settings.keepVersions); ++r) {
      bytes[(r + 7) % size] ^= 0x33;
      clock.t += std::chrono::minutes(1);
      auto saved = vault_save(base64_encode(bytes), vault.string(), clock);
      if (!saved) {
        fmt::print(stderr, "vault_save failed: {}\n", saved.error().message);
        return 1;
      }
    }
    std::vector<double> save_ms, cp_ms;
    for (int r = 0; r < rounds; ++r) {
      bytes[r % size] ^= 0x5a;  // changed content: the mirror really copies
      const std::string data64 = base64_encode(bytes);
      clock.t += std::chrono::minutes(1);  // a new version each time
      const auto t0 = Clock::now();
      auto saved = vault_save(data64, vault.string(), clock);
      save_ms.push_back(ms_since(t0));
      if (!saved) {
        fmt::print(stderr, "vault_save failed: {}\n", saved.error().message);
        return 1;
      }
      if ((*saved)["backup"]["error"].is_string()) {
        fmt::print(stderr, "backup failed: {}\n", (*saved)["backup"]["error"].get<std::string>());
        return 1;
      }

      const std::string cmd = fmt::format("cp -- '{}' '{}' && sync", vault.string(), (plain / "vault.kdbx").string());
      const auto t1 = Clock::now();
      if (std::system(cmd.c_str()) != 0) return 1;
      cp_ms.push_back(ms_since(t1));
    }
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(vaults)) kept += e.path().extension() == ".bak";
    if (kept != 20) fmt::print(stderr, "{} versions beside the vault, not the 10 placed and the 10 kept\n", kept);
    const double s = median(save_ms), c = median(cp_ms);
    fmt::print("{:>5} MiB  {:>14.2f}  {:>14.2f}  {:>7.2f}\n", mib, s, c, s / c);
    fs::remove_all(root);
  }
  fmt::print("(medians of {} rounds; ratio = vault_save / cp+sync)\n", rounds);
  return 0;
}

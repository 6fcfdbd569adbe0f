// The egress flag family.
#include "cli/internal/cli/flags/egress.h"

#include "cli/internal/cli/frame/enum_text.h"
#include "cli/internal/cli/frame/parsers.h"
#include "cli/internal/command/command.h"
#include "kovra/sandbox/v1/resources.pb.h"

namespace kovra::cli {

namespace sv1 = kovra::sandbox::v1;

// The mode flag defaults to an empty string so policy can tell an absent mode from a given one.
// The allow flag is a string array, so each repetition of the flag adds one entry in the order
// given.
void addEgressFlags(command::Command& cmd, egressOptions& o, const std::string& modeFlag, const std::string& allowFlag,
                    const std::string& modeHelp) {
  cmd.flags().String(&o.mode, modeFlag, 0, "", modeHelp);
  cmd.flags().StringArray(&o.allow, allowFlag, 0,
                          "an entry of the allow list: a hostname (api.example.com), a wildcard (*.example.com) "
                          "or a CIDR; repeat for more");
}

error egressOptions::policy(const std::string& modeFlag, sv1::EgressPolicy& out) const {
  sv1::EgressPolicy p;
  for (const auto& entry : allow) p.add_allow(entry);
  // With no mode word the policy is an allow list, so a lone `--allow api.example.com` yields mode
  // ALLOW_LIST with that one entry.
  int number = sv1::EGRESS_MODE_ALLOW_LIST;
  if (!mode.empty()) {
    if (error err = enumFlag(modeFlag, mode, "EGRESS_MODE_", sv1::EgressMode_descriptor(), number)) return err;
  }
  p.set_mode(static_cast<sv1::EgressMode>(number));
  // out is replaced only after the mode word parsed, so a bad mode leaves the caller's policy
  // untouched.
  out = std::move(p);
  return nullptr;
}

std::string egressText(const sv1::EgressPolicy* p) {
  if (p == nullptr) return "allow-all";
  std::string text = "allow-all";
  if (p->mode() != sv1::EGRESS_MODE_UNSPECIFIED) {
    std::string name = enumName<sv1::EgressMode>(p->mode());
    // A mode number with no enum name in this build is printed as its number.
    text = !name.empty() ? enumWord(name, "EGRESS_MODE_") : std::to_string(p->mode());
  }
  if (p->allow_size() > 0) {
    text += " ";
    for (int i = 0; i < p->allow_size(); i++) {
      if (i > 0) text += ", ";
      text += p->allow(i);
    }
  }
  return text;
}

std::string sandboxEgressText(const sv1::EgressPolicy* p) {
  std::string text = egressText(p);
  // The suffix appears only while applied_generation differs from generation: generation 4,
  // applied 3 appends " (generation 4, applied 3)".
  if (p != nullptr && p->applied_generation() != p->generation())
    text += " (generation " + std::to_string(p->generation()) + ", applied " + std::to_string(p->applied_generation()) +
            ")";
  return text;
}

}  // namespace kovra::cli

/*
 * Compares an old and a new model of an interface file and collects each difference that would
 * stop peers built from the two from working together. The walk follows the old file: records and
 * interfaces are matched by name, methods by code, and fields, parameters and results by position.
 * A record, interface or method that only the new file has is therefore not reported, unless the
 * method takes over an old code. Findings gather in one list, marked with the file their location
 * belongs to, which is sorted at the end and can then be turned into text.
 */
#include "idl/compatibility.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "idl/emit.h"

namespace velorin::idl {
namespace {

class Comparison {
  public:
    explicit Comparison(const File& newFile) : newFile_(newFile) {}

    std::vector<BreakingChange> run(const File& oldFile) {
        // The keys are views of the names inside `newFile_` and the values point into its vectors,
        // so that model must stay alive and unchanged during the run.
        std::map<std::string_view, const Record*> newRecords;
        for (const Record& record : newFile_.records)
            newRecords.emplace(record.name, &record);
        for (const Record& record : oldFile.records) {
            const auto at = newRecords.find(record.name);
            if (at == newRecords.end()) {
                // The new file has no place for a missing record, so the old location is used.
                gone(record.where, "record " + record.name + " is gone");
                continue;
            }
            compareItems(record.fields, at->second->fields, "record " + record.name, "field",
                         at->second->where, Extras::kOptional);
        }
        std::map<std::string_view, const Interface*> newInterfaces;
        for (const Interface& interface : newFile_.interfaces)
            newInterfaces.emplace(interface.name, &interface);
        for (const Interface& interface : oldFile.interfaces) {
            const auto at = newInterfaces.find(interface.name);
            if (at == newInterfaces.end())
                gone(interface.where, "interface " + interface.name + " is gone");
            else
                compareInterface(interface, *at->second);
        }
        // The new file's changes first, then what the old file had and the new one lacks.
        std::stable_sort(
            changes_.begin(), changes_.end(), [](const BreakingChange& a, const BreakingChange& b) {
                return std::tuple(a.inOldFile, a.diagnostic.where.line, a.diagnostic.where.column) <
                       std::tuple(b.inOldFile, b.diagnostic.where.line, b.diagnostic.where.column);
            });
        // This empties the member, so a Comparison serves for one run.
        return std::move(changes_);
    }

  private:
    // What items the new version may add after the old ones.
    enum class Extras { kOptional, kNone };

    // `where` must be a location in the new file, as the flag later selects the path printed with
    // it; `gone` takes one in the old file.
    void breaks(Location where, std::string message) {
        changes_.push_back({false, {where, std::move(message)}});
    }
    void gone(Location where, std::string message) {
        changes_.push_back({true, {where, std::move(message)}});
    }

    void compareInterface(const Interface& before, const Interface& after) {
        const std::string what = "interface " + after.name;
        if (before.token != after.token) {
            breaks(after.where, what + "'s token is \"" + after.token + "\", was \"" +
                                    before.token + "\": expected the token unchanged");
        }
        if (before.exact != after.exact) {
            breaks(after.where, what + (after.exact ? " became exact" : " is no longer exact") +
                                    ": expected it as it was");
        }
        // The code decides which methods correspond; the name index serves to tell a renumbered
        // method from a removed one.
        std::map<uint32_t, const Method*> byCode;
        std::map<std::string_view, const Method*> byName;
        for (const Method& method : after.methods) {
            byCode.emplace(method.code, &method);
            byName.emplace(method.name, &method);
        }
        for (const Method& method : before.methods) {
            const auto code = byCode.find(method.code);
            const auto name = byName.find(method.name);
            // A plain rename under the same code lands here too. If get = 1 and set = 2 swap
            // codes, both are reported here and their items are not compared.
            if (code != byCode.end() && code->second->name != method.name) {
                breaks(code->second->where,
                       "code " + std::to_string(method.code) + " was method " + method.name +
                           "'s: expected a new code for method " + code->second->name);
            } else if (code == byCode.end() && name != byName.end()) {
                // Reached when get = 1 becomes get = 5 and no method has code 1 now.
                breaks(name->second->where, "method " + method.name + "'s code is " +
                                                std::to_string(name->second->code) + ", was " +
                                                std::to_string(method.code) +
                                                ": expected the code unchanged");
            } else if (code == byCode.end()) {
                gone(method.where, "method " + method.name + " (code " +
                                       std::to_string(method.code) +
                                       ") is gone: its callers would get kUnknownTransaction");
            } else {
                compareMethod(method, *code->second, after.exact);
            }
        }
    }

    void compareMethod(const Method& before, const Method& after, bool exact) {
        const std::string what = "method " + after.name;
        if (before.oneWay != after.oneWay) {
            breaks(after.where, what +
                                    (after.oneWay ? " became one-way" : " is no longer one-way") +
                                    ": expected it as it was");
        }
        // An exact interface's service refuses an item after the parameters it knows.
        compareItems(before.parameters, after.parameters, what, "parameter", after.where,
                     exact ? Extras::kNone : Extras::kOptional);
        // Results may gain optional items even in an exact interface.
        compareItems(before.results, after.results, what, "result", after.where, Extras::kOptional);
    }

    // The old items come first, each of the same type; what follows them is new and optional.
    void compareItems(const std::vector<Field>& before, const std::vector<Field>& after,
                      const std::string& owner, const char* kind, Location ownerWhere,
                      Extras extras) {
        // Names are not compared, so renaming an item without changing its type passes, while
        // inserting one in the middle shifts the later ones and is reported wherever the types
        // then differ.
        for (size_t i = 0; i < before.size(); ++i) {
            if (i == after.size()) {
                breaks(ownerWhere, owner + " has lost its " + kind + " '" + before[i].name +
                                       "': expected every " + kind + " it had, in order");
                // Only the first lost item is reported: with three before and one after, that is
                // the second.
                return;
            }
            const std::string was = typeText(before[i].type);
            const std::string is = typeText(after[i].type);
            if (was != is) {
                breaks(after[i].where, owner + "'s " + kind + " " + std::to_string(i + 1) +
                                           " is '" + after[i].name + ": " + is + "', was '" +
                                           before[i].name + ": " + was +
                                           "': expected its type unchanged");
            }
        }
        // With two items before and four after, this checks indexes 2 and 3.
        for (size_t i = before.size(); i < after.size(); ++i) {
            if (extras == Extras::kNone) {
                breaks(after[i].where, owner + " of an exact interface has a new " + kind + " '" +
                                           after[i].name +
                                           "': expected none, which its old services refuse");
            } else if (!isOptional(after[i].type)) {
                breaks(after[i].where, owner + "'s new " + kind + " '" + after[i].name + "' is " +
                                           typeText(after[i].type) +
                                           ": expected an optional one, which old peers lack");
            }
        }
    }

    const File& newFile_;
    std::vector<BreakingChange> changes_;
};

}  // namespace

std::vector<BreakingChange> breakingChanges(const File& oldFile, const File& newFile) {
    return Comparison(newFile).run(oldFile);
}

std::string formatBreakingChanges(const std::string& oldPath, const std::string& newPath,
                                  const std::vector<BreakingChange>& changes) {
    std::string text;
    // Each change is formatted alone because its path may differ from its neighbour's; no changes
    // give an empty string.
    for (const BreakingChange& change : changes)
        text += formatDiagnostics(change.inOldFile ? oldPath : newPath, {change.diagnostic});
    return text;
}

}  // namespace velorin::idl

#include "web/LogNames.hpp"

#include <unordered_set>

#include "connections/LogConnectionContainer.hpp"

namespace fennock::web {
namespace {

class NameSet {
  public:
    void add(std::string name) {
        if (seen_.insert(name).second) names_.push_back(std::move(name));
    }
    std::vector<std::string> release() { return std::move(names_); }

  private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> seen_;
};

void collect(connections::LogConnection& connection, NameSet& names) {
    if (auto* container = dynamic_cast<connections::LogConnectionContainer*>(&connection)) {
        names.add(container->getName());  // an empty container name is offered too
        for (const auto& child : container->connections()) collect(*child, names);
        return;
    }
    if (auto name = connection.getName(); !name.empty()) names.add(std::move(name));
    for (auto& contained : connection.getContainedNames()) names.add(std::move(contained));
}

}  // namespace

std::vector<std::string> getLogNames(connections::LogConnection& connection) {
    NameSet names;
    collect(connection, names);
    return names.release();
}

}  // namespace fennock::web

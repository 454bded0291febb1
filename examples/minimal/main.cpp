// The smallest use of the library's main job, as shown in the README: a connector answering one
// call on a worker thread, an operation with sub-operations whose progress is heard, and the
// service call.
#include <iostream>
#include <memory>
#include <string>

#include "alm/IServiceConnector.hpp"

class Counter : public alm::IServiceConnector {
  public:
    std::u16string eventChannel() const override { return u"counter"; }

    // Every call runs on a worker thread; serviceCall returns once it is done.
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self, std::string const& name,
                             alm::json const& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> op) noexcept override {
        scheduleOnAnyThread(self, name, args, callback, op);
    }

    alm::json serviceCallImpl(std::string const& name, alm::json const& args,
                              std::shared_ptr<alm::OperationStatus> op) override {
        auto count = op->createSubOperation(2, 1);        // half of the whole
        auto check = op->createTransientSubOperation(1);  // a quarter; op's own work the rest
        count->progress();                                // PROGRESS 0.5
        check->progress();                                // PROGRESS 0.75
        op->progress();                                   // PROGRESS 1
        return {{"call", name}, {"counted", args.at("n").get<int>()}};
    }
};

int main() {
    auto counter = std::make_shared<Counter>();
    auto op = alm::createOperationForService(counter, 1, false);  // registered, bound to counter
    op->onUpdate([](alm::OperationProgress const& event) {
        std::cout << alm::toString(event.type) << " " << event.progress << "\n";
    });
    counter->serviceCall(
        counter, "count", {{"n", 3}},
        [](alm::IServiceConnector::ServiceResponse&& response) {
            std::cout << (response.error ? "failed" : response.result) << "\n";
        },
        op);
}

// Serializing model elements while the process exits: from an atexit handler, from the
// destructor of a static object built before the serializer was first used (so destroyed after
// everything the serializer set up on first use), and from a thread-local object's destructor on
// a thread that serialized before, which runs after that thread's other thread-local objects
// are gone. Every thread serializes once first, so anything the serializer keeps per thread is
// in use. Each late serialization must give the same text as in main, and a cycle must still be
// reported; the exit status reports the checks, and the sanitizers any access to freed memory.
#include <boost/uuid/nil_generator.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "alm/ModelSerialization.hpp"
#include "alm/zoq/Model.hpp"

namespace {

// The model and its elements are never destroyed, so they are there whenever a check runs.
struct Data {
    zoq::meta::Package package = zoq::meta::Package::create(u"teardown");
    zoq::Model model = zoq::Model::create(boost::uuids::nil_uuid(), zoq::ModelConstellation(),
                                          zoq::DefaultWorkQueueFactory());
    zoq::ModelElement top;
    zoq::ModelElement cycle;
    std::string expected;

    Data() {
        zoq::meta::Class const node = package.createClass(u"Node");
        node.addAttribute(u"title", zoq::meta::TypeRegistry::find(u"String"));
        node.addAttribute(u"count", zoq::meta::TypeRegistry::find(u"Integer"));
        node.addAttribute(u"next", node);
        top = model.createElement(node);
        zoq::ModelElement const middle = model.createElement(node);
        zoq::ModelElement const leaf = model.createElement(node);
        top.setValue(u"title", u"top");
        top.setValue(u"next", middle);
        middle.setValue(u"count", zoq::Value(2));
        middle.setValue(u"next", leaf);
        cycle = model.createElement(node);
        cycle.setValue(u"next", cycle);
    }
};

Data& data() {
    static auto* instance = new Data;  // never destroyed
    return *instance;
}

int failures = 0;

void check(char const* when) {
    bool ok = alm::customSerializeObject(data().top).dump() == data().expected;
    try {
        (void)alm::customSerializeObject(data().cycle);
        ok = false;
    } catch (alm::ModelSerializationError const&) {
    }
    ok = ok && alm::customSerializeObject(data().top).dump() == data().expected;
    std::printf("%s: %s\n", when, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

// Built before main, before the serializer's first use: destroyed last, after its cached state.
struct LastToGo {
    ~LastToGo() {
        check("static destructor");
        std::_Exit(failures == 0 ? 0 : 1);
    }
} lastToGo;

struct ThreadExit {
    ~ThreadExit() { check("thread-local destructor"); }
};

}  // namespace

int main() {
    data().expected = alm::customSerializeObject(data().top).dump();
    check("main");

    std::thread worker([] {
        // Built before the thread's first serialization, so destroyed after whatever that set up.
        thread_local ThreadExit exitCheck;
        (void)&exitCheck;
        check("worker");
    });
    worker.join();

    std::atexit([] { check("atexit handler"); });
    return 0;
}

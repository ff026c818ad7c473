// Posts the named semaphore given as the only argument once, as the updater
// does first when the update service runs it.
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    try {
        boost::interprocess::named_semaphore semaphore(boost::interprocess::open_only, argv[1]);
        semaphore.post();
    } catch (const boost::interprocess::interprocess_exception&) {
        return 1;
    }
    return 0;
}

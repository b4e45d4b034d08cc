#include "tools/fake-ordering-service/fake_service.cpp"

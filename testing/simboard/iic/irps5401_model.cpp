/*
 * Routes SMBus traffic to one of five page models: a write can only move the page selection, and a
 * read is passed whole to the page selected last. The selection and its log share this class's
 * mutex, while each page guards its own commands.
 */
#include "iic/irps5401_model.h"

namespace simboard {

Irps5401Model::Irps5401Model()
{
    set_all(0x99, {0x52, 0x49, 0x00}, true);
    set_all(0x9A, {0x52, 0x00, 0x00, 0x00}, true);
    set_all(0x20, {0x17}, false);
    for (uint8_t c : {0x97, 0x96, 0x8C, 0x8B, 0x89, 0x88, 0x8D, 0x79})
        set_all(c, {0, 0}, false);
    for (uint8_t c : {0x7A, 0x7B, 0x7C, 0x7D})
        set_all(c, {0}, false);
}

void Irps5401Model::set_all(uint8_t command, std::vector<uint8_t> bytes, bool block)
{
    // The bytes are passed by copy because every page needs them; moving them would leave the
    // later pages empty.
    for (auto& p : pages) {
        if (block)
            p.set_block(command, bytes);
        else
            p.set_bytes(command, bytes);
    }
}

IicAnswer Irps5401Model::write(uint16_t, uint8_t reg, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex);
    // A refused write leaves both the selection and the log unchanged.
    if (reg != 0 || bytes.size() != 1 || nack_page || bytes[0] >= PAGES)
        return IicAnswer::nack;
    current = bytes[0];
    selected_log.push_back(current);
    return IicAnswer::ack;
}

IicAnswer Irps5401Model::read(uint16_t device, uint8_t reg, std::span<uint8_t> out)
{
    uint8_t p;
    {
        // The lock covers only the copy of the page number, so it is not held while the page model
        // takes its own.
        std::lock_guard lock(mutex);
        p = current;
    }
    return pages[p].read(device, reg, out);
}

void Irps5401Model::set_nack_page(bool nack)
{
    std::lock_guard lock(mutex);
    nack_page = nack;
}

std::vector<uint8_t> Irps5401Model::selections() const
{
    std::lock_guard lock(mutex);
    return selected_log;
}

uint8_t Irps5401Model::selected() const
{
    std::lock_guard lock(mutex);
    return current;
}

}  // namespace simboard

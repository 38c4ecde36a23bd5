-- +migrate Up
-- The unarchived orders by placement time: the archiving after every insert
-- and the order lists read only these rows, however many are archived.
CREATE INDEX orders_unarchived_placed_at ON orders (placed_at) WHERE archived_at IS NULL;

-- +migrate Down
DROP INDEX orders_unarchived_placed_at;

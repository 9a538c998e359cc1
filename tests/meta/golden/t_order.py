from typing import List
from datetime import datetime, time
from decimal import Decimal
from typing import Optional, TYPE_CHECKING

from sqlalchemy import BigInteger, Numeric, Float, Text, PrimaryKeyConstraint, ForeignKey

from taloran_core import SQLModel, BaseResponse, Field, Relationship, get_primary_id
from ...meta_config import MetaConfig

if TYPE_CHECKING:
    from .t_customer import Customer
    from .t_order import Order
    from .t_order_item import OrderItem


class Order(SQLModel, table=True):
    """订单"""

    __tablename__ = "t_order"
    __table_args__ = (PrimaryKeyConstraint("order_id"), {"schema": MetaConfig.SchemaTable, "comment": "订单"})

    order_id: int = Field(
        default=None,
        primary_key=True,
        sa_column_kwargs={"autoincrement": True},
        sa_type=BigInteger,
        description="订单编号",
    )
    code: str = Field(max_length=32, unique=True, index=True, description="订单号")
    customer_id: Optional[int] = Field(
        default=None,
        sa_column_args=[
            ForeignKey(
                f"{MetaConfig.SchemaForeignKey}t_customer.customer_id",
                onupdate="CASCADE",
                ondelete="SET NULL",
            )
        ],
        sa_type=BigInteger,
        nullable=True,
        index=True,
        description="客户",
    )
    amount: Decimal = Field(default=0, sa_type=Numeric, max_digits=12, decimal_places=2, description="金额")
    weight: Optional[float] = Field(default=None, sa_type=Float, nullable=True, description="重量")
    ship_time: Optional[time] = Field(default=None, nullable=True, description="发货时间")
    remark: Optional[str] = Field(default=None, sa_type=Text, nullable=True, description="备注")
    tenant_id: Optional[int] = Field(default=None, nullable=True, description="租户")
    create_time: Optional[datetime] = Field(default=None, nullable=True, description="创建时间")
    customer: "Customer" = Relationship(back_populates="orders")
    items: List["OrderItem"] = Relationship(
        back_populates="order", sa_relationship_kwargs={"order_by": "OrderItem.item_id"}
    )


class OrderResponse(BaseResponse):
    order_id: int = Field(description="订单编号", sa_type=BigInteger)
    code: str = Field(description="订单号")
    customer_id: Optional[int] = Field(description="客户", default=None, sa_type=BigInteger)
    amount: Decimal = Field(description="金额")
    weight: Optional[float] = Field(description="重量", default=None)
    ship_time: Optional[time] = Field(description="发货时间", default=None)
    remark: Optional[str] = Field(description="备注", default=None)
    create_time: Optional[datetime] = Field(description="创建时间", default=None)


class OrderCreate(SQLModel):
    code: str = Field(max_length=32, description="订单号")
    customer_id: Optional[int] = Field(default=None, sa_type=BigInteger, description="客户")
    amount: Decimal = Field(default=0, max_digits=12, decimal_places=2, description="金额")
    weight: Optional[float] = Field(default=None, description="重量")
    ship_time: Optional[time] = Field(default=None, description="发货时间")
    remark: Optional[str] = Field(default=None, description="备注")


class OrderUpdate(SQLModel):
    order_id: Optional[int] = Field(default=None, sa_type=BigInteger, description="订单编号")
    code: Optional[str] = Field(default=None, max_length=32, description="订单号")
    customer_id: Optional[int] = Field(default=None, sa_type=BigInteger, description="客户")
    amount: Optional[Decimal] = Field(default=None, max_digits=12, decimal_places=2, description="金额")
    weight: Optional[float] = Field(default=None, description="重量")
    ship_time: Optional[time] = Field(default=None, description="发货时间")
    remark: Optional[str] = Field(default=None, description="备注")
